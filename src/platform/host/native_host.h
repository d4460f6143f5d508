#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/sim_peer.h"
#include "platform/host/terminal_keys.h"

namespace platform {

// Linux or Windows behind the virtual PC: the monotonic clock, the terminal (the console) as
// keyboard and console, the process environment, tty devices (COM ports) as serial lines. While
// the PC only polls the host sleeps in poll() (WaitForMultipleObjects) on the lines it reads (and
// the terminal when the PC polls the keyboard) until the deadline the program's wait named or the
// next device event, so that a byte or a key wakes it at once and busy waits do not hold a core; a
// wait without a named deadline sleeps a little after a few polls.
//
// With a simulated phone on one of its lines the host runs in virtual time instead: the clock
// advances a quantum per interrupt point (or straight to the next event, in a wait with a named
// deadline whose peers all say when they act), nothing sleeps, the simulation's peers run at
// every point, and the wall clock is the real start time plus the virtual time elapsed. Console,
// keyboard, files and environment stay real.
class NativeHost final : public Host {
public:
    NativeHost();
    ~NativeHost() override;
    NativeHost(const NativeHost&) = delete;
    NativeHost& operator=(const NativeHost&) = delete;

    uint64_t now_ns() override;
    bool interrupt_point(const PointState& point) override;

    void keyboard_raw(bool on) override;
    bool key_waiting() override;
    std::optional<int> poll_key() override;
    bool keyboard_ended() override;
    bool take_break() override;
    int take_termination() override;

    void write(Stream stream, std::string_view bytes) override;
    bool console_utf8() override { return m_utf8; }
    bool ansi_console() override { return m_ansi; }
    bool console_is_terminal() override { return m_terminal; }

    uint16_t dos_version() override { return 0x1606; }  // 6.22
    std::optional<uint16_t> dos_true_version() override { return 0x1606; }
    void multiplex(Regs& regs) override;
    uint16_t free_paragraphs() override { return 0x9000; }  // 576 KB of conventional memory

    // The machine's own processor: its CPUID signature where it has the instruction.
    Processor processor() override;
    void run_divisions(uint32_t count) override;

    int64_t wall_seconds() override;
    LocalTime local_time() override;

    std::optional<std::string> env(std::string_view name) override;
    std::string own_path() override;
    std::string working_dir() override { return {}; }

    SerialLine* serial_line(int com) override;
    // Takes over the line behind COM `com` (1..4).
    void set_serial_line(int com, std::unique_ptr<SerialLine> line);
    [[nodiscard]] std::string absent_line_note(int com) override;
    void set_absent_line_note(int com, std::string note);

    // Switches to virtual time; done before the virtual PC is made on this host.
    void use_virtual_clock(uint64_t quantum_ns = 1000);
    [[nodiscard]] bool virtual_clock() const { return m_virtual; }
    // Takes over a peer that runs at every interrupt point in virtual time.
    void add_peer(std::unique_ptr<SimPeer> peer);

    [[noreturn]] void exit(int code) override;

    // Idle polls in a row before the host sleeps in a wait without a named deadline, and how
    // long it sleeps; the longest sleep of any wait (it then looks again).
    static constexpr int kIdlePollsBeforeSleep = 8;
    static constexpr uint64_t kIdleSleepNs = 100'000;
    // How often a wait that watches the modem lines looks at them.
    static constexpr uint64_t kModemLookNs = 1'000'000;
    static constexpr uint64_t kLongestWaitNs = 1'000'000'000;

private:
    void wait_until(uint64_t timeout_ns, const PointState& point);
    bool virtual_point(const PointState& point);
    void run_peers();
    // Moves the bytes the terminal has sent into the key decoder.
    void read_keyboard();
    [[nodiscard]] uint64_t real_ns() const;

    std::chrono::steady_clock::time_point m_start;
    TerminalKeys m_keys;
    bool m_utf8 = false;
    bool m_ansi = false;
    bool m_terminal = false;
    bool m_stdin_ended = false;
    int m_idle = 0;
    int m_raw_depth = 0;
    bool m_virtual = false;
    uint64_t m_virtual_ns = 0;
    uint64_t m_quantum_ns = 1000;
    int64_t m_virtual_wall_start = 0;
    // Peers before lines: a line may belong to a peer's cable, so lines go first.
    std::vector<std::unique_ptr<SimPeer>> m_peers;
    std::array<std::unique_ptr<SerialLine>, 4> m_lines;
    std::array<std::string, 4> m_absent_notes;
};

}  // namespace platform
