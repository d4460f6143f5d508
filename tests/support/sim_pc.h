#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/host/sim_host.h"
#include "platform/machine.h"

namespace torv::test {

// A virtual PC on a simulated host, current for the test's lifetime, with every system module in
// its start-up state.
class SimPcTest : public ::testing::Test {
protected:
    SimPcTest();
    ~SimPcTest() override;

    // Runs `body` and returns the exit code it ended with through the process exit, or nothing
    // when it returned.
    std::optional<int> exit_code_of(const std::function<void()>& body);

    [[nodiscard]] const std::string& out() const { return host.out(); }
    [[nodiscard]] const std::string& err() const { return host.err(); }
    // Virtual milliseconds since the start.
    [[nodiscard]] double now_ms() { return static_cast<double>(host.now_ns()) / 1e6; }

    platform::SimHost host;
    platform::Machine machine{host};

private:
    platform::MachineScope m_scope{machine};
};

}  // namespace torv::test
