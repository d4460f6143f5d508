#include "support/sim_pc.h"

#include "driver/run.h"
#include "platform/files.h"

namespace torv::test {

SimPcTest::SimPcTest() {
    reset_system_state();
}

SimPcTest::~SimPcTest() {
    platform::close_all_files();
    reset_system_state();
}

std::optional<int> SimPcTest::exit_code_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const platform::ProcessExit& e) {
        return e.code;
    }
    return std::nullopt;
}

}  // namespace torv::test
