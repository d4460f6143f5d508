#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/host/sim_host.h"
#include "platform/host/sim_line.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "sim/make_sim_phone.h"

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

// Presses Esc once virtual time passes a deadline, so that a boot that never reaches its phone
// ends (Esc is the operator's way out) instead of waiting for ever.
class EscWatchdog final : public platform::SimPeer {
public:
    explicit EscWatchdog(platform::SimHost& host) : m_host(host) {}
    void arm(uint64_t after_ms) { m_deadline_ns = m_host.now_ns() + after_ms * 1'000'000; }
    void disarm() { m_deadline_ns = 0; }
    void run(uint64_t now_ns) override {
        if (m_deadline_ns != 0 && now_ns >= m_deadline_ns) {
            m_deadline_ns = 0;
            m_host.press(27);
        }
    }
    uint64_t next_event_ns(uint64_t) override {
        return m_deadline_ns != 0 ? m_deadline_ns : kNoEvent;
    }

private:
    platform::SimHost& m_host;
    uint64_t m_deadline_ns = 0;
};

// A block as a boot ROM or a power-on code takes it: its length byte, its bytes, their XOR.
[[nodiscard]] std::vector<uint8_t> framed_block(std::span<const uint8_t> data);
// The bytes of the program's built-in boot block of that name (a failure when there is none).
[[nodiscard]] std::vector<uint8_t> built_in_block(const std::string& name);
// The blocks a simulated phone's boot ROM received, as they were framed on the line.
[[nodiscard]] std::vector<std::vector<uint8_t>> boot_blocks_received(const sim::SimPhone& phone);

// The first of `texts` that `out` does not hold after the ones before it; nothing when it holds
// them all, in this order.
[[nodiscard]] std::optional<std::string> missing_in_order(const std::string& out,
                                                          const std::vector<std::string>& texts);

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
    // Lets `ms` virtual milliseconds pass as a program reading the clock sees them.
    void pass_ms(double ms) {
        const double until = now_ms() + ms;
        while (now_ms() < until) {
            (void)platform::clock_ms();
        }
    }

    // Gives COM `com` (1..4) a simulated cable whose end A is the PC's line, and lets the BIOS find
    // the ports again. Returns the cable; end B is the far side.
    platform::SimLinePair& attach_com(int com,
                                      platform::Wiring wiring = platform::Wiring::null_modem());
    // Takes every COM line away.
    void detach_all_coms();
    // Puts a simulated phone (options as in TORV_COMn=sim:...) on COM `com` in place of its
    // cable, and lets the BIOS find the ports again.
    sim::SimPhone& attach_phone(const std::string& options, int com = 1);

    platform::SimHost host;
    // Armed by tests that boot a phone: Esc after so much virtual time.
    EscWatchdog watchdog{host};
    // Before the machine, so that the machine's UARTs go first.
    std::array<std::unique_ptr<platform::SimLinePair>, 4> cables;
    std::array<std::unique_ptr<sim::SimPhoneRig>, 4> phones;
    platform::Machine machine{host};

private:
    platform::MachineScope m_scope{machine};
};

}  // namespace torv::test
