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

platform::SimLinePair& SimPcTest::attach_com(int com, platform::Wiring wiring) {
    auto& cable = cables.at(static_cast<std::size_t>(com - 1));
    cable = std::make_unique<platform::SimLinePair>(host, wiring);
    host.set_serial_line(com, &cable->a());
    machine.install_serial_ports();
    return *cable;
}

void SimPcTest::detach_all_coms() {
    for (int com = 1; com <= 4; ++com) {
        host.set_serial_line(com, nullptr);
    }
    machine.install_serial_ports();
    for (auto& cable : cables) {
        cable.reset();
    }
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
