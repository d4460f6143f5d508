#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/sim_host.h"
#include "platform/host/sim_line.h"
#include "platform/machine.h"

namespace torv::test {

// A far end that counts how often the host runs it, with a timer of its own (0: none).
class CountingPeer final : public platform::SimPeer {
public:
    explicit CountingPeer(uint64_t timer_ns = 0) : m_timer(timer_ns) {}
    void run(uint64_t now_ns) override {
        ++runs;
        if (m_timer != 0 && now_ns >= m_timer) {
            fired_at_ns = now_ns;
            m_timer = 0;
        }
    }
    uint64_t next_event_ns(uint64_t) override { return m_timer != 0 ? m_timer : kNoEvent; }

    int runs = 0;
    uint64_t fired_at_ns = 0;

private:
    uint64_t m_timer;
};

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

    // Gives COM `com` (1..4) a simulated cable whose end A is the PC's line, and lets the BIOS find
    // the ports again. Returns the cable; end B is the far side.
    platform::SimLinePair& attach_com(int com,
                                      platform::Wiring wiring = platform::Wiring::null_modem());
    // Takes every COM line away.
    void detach_all_coms();

    platform::SimHost host;
    // Before the machine, so that the machine's UARTs go first.
    std::array<std::unique_ptr<platform::SimLinePair>, 4> cables;
    platform::Machine machine{host};

private:
    platform::MachineScope m_scope{machine};
};

}  // namespace torv::test
