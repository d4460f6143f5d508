#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/calendar.h"
#include "platform/host/host.h"
#include "platform/host/sim_peer.h"
#include "platform/host/virtual_time.h"

namespace platform {

// A host in virtual time. The clock advances at every interrupt point: by one quantum while the
// PC has work (a byte moved, an interrupt), and by twice the last step, up to a limit, while its
// polls find nothing, never past an event that is known to come (a byte arriving, a transmitter
// getting free, a peer's timer, a scripted key), so long waits pass quickly and a byte is noticed
// when it comes. While the program waits for a deadline it named (WaitHint) and every peer and
// line can say what it does next, the clock moves straight on to the deadline or to the first
// event before it. The program's busy waits thus pass virtual time only; a run is deterministic.
// The keyboard and Ctrl-C are scripted, the console is captured, DOS answers are settable.
class SimHost final : public Host {
public:
    SimHost();

    // Virtual time.
    uint64_t now_ns() override { return m_now_ns; }
    bool interrupt_point(const PointState& point) override;
    // The deadline the last interrupt point named: how the PC's last wait described itself.
    [[nodiscard]] std::optional<uint64_t> last_deadline_ns() const { return m_last_deadline_ns; }
    void set_quantum_ns(uint64_t ns) { m_quantum_ns = m_step_ns = ns; }
    // The longest step of an idle poll (the quantum itself: a fixed step).
    void set_idle_step_limit_ns(uint64_t ns) { m_idle_limit_ns = ns; }
    void advance(uint64_t ns);
    void add_peer(SimPeer* peer) { m_peers.push_back(peer); }
    void remove_peer(SimPeer* peer);

    // Keyboard script: keys become available at their virtual time (0: at once).
    void keyboard_raw(bool on) override;
    bool key_waiting() override;
    std::optional<int> poll_key() override;
    // The script has ended.
    bool keyboard_ended() override { return m_keys.empty(); }
    void press(int key, uint64_t at_ns = 0) { m_keys.push_back({at_ns, key}); }
    void press_text(std::string_view keys, uint64_t at_ns = 0);
    [[nodiscard]] bool raw_keyboard() const { return m_raw_depth > 0; }
    [[nodiscard]] int raw_switches() const { return m_raw_switches; }

    // Ctrl-C script.
    bool take_break() override;
    void raise_break(uint64_t at_ns = 0) { m_breaks.push_back(at_ns); }
    // A signal that asks the process to end (15 SIGTERM, 1 SIGHUP, 3 SIGQUIT), at its virtual
    // time.
    int take_termination() override;
    void raise_termination(int signal, uint64_t at_ns = 0) {
        m_terminations.push_back({at_ns, signal});
    }

    // Console capture (code page 437 bytes as written, or UTF-8 when transcoding is on).
    void write(Stream stream, std::string_view bytes) override;
    bool console_utf8() override { return m_utf8; }
    bool ansi_console() override { return m_ansi; }
    void set_console_utf8(bool on) { m_utf8 = on; }
    void set_ansi(bool on) { m_ansi = on; }
    bool console_is_terminal() override { return m_terminal; }
    void set_console_terminal(bool on) { m_terminal = on; }
    [[nodiscard]] const std::string& out() const { return m_out; }
    [[nodiscard]] const std::string& err() const { return m_err; }
    void clear_console() {
        m_out.clear();
        m_err.clear();
    }

    // DOS answers.
    uint16_t dos_version() override { return m_dos_version; }
    std::optional<uint16_t> dos_true_version() override { return m_true_version; }
    void multiplex(Regs& regs) override;
    uint16_t free_paragraphs() override { return m_free_paragraphs; }
    void set_dos_version(uint16_t v) { m_dos_version = v; }
    void set_true_version(std::optional<uint16_t> v) { m_true_version = v; }
    void set_multiplex(std::function<void(Regs&)> answer) { m_multiplex = std::move(answer); }
    void set_free_paragraphs(uint16_t p) { m_free_paragraphs = p; }

    // The processor: by default a Pentium at 100 MHz, whose division takes 25 cycles. While it
    // divides, the clock advances by the divisions' time.
    Processor processor() override { return m_processor; }
    void run_divisions(uint32_t count) override;
    void set_processor(const Processor& p) { m_processor = p; }
    void set_division_ns(uint64_t ns) { m_division_ns = ns; }

    // Calendar: the local time at virtual time 0.
    int64_t wall_seconds() override;
    LocalTime local_time() override;
    void set_start_time(const LocalTime& t) { m_start_time = t; }

    std::optional<std::string> env(std::string_view name) override;
    void set_env(const std::string& name, const std::string& value) { m_env[name] = value; }
    void unset_env(const std::string& name) { m_env.erase(name); }
    std::string own_path() override { return m_own_path; }
    void set_own_path(std::string path) { m_own_path = std::move(path); }
    std::string working_dir() override { return m_working_dir; }
    void set_working_dir(std::string dir) { m_working_dir = std::move(dir); }
    // A file in memory at `path` (a host path, relative to the working directory), seen in front
    // of the file system; files opened before keep what they had.
    void put_memory_file(const std::string& path, std::vector<uint8_t> bytes);
    const MemoryFiles* memory_files() override { return m_files.empty() ? nullptr : &m_files; }

    SerialLine* serial_line(int com) override;
    void set_serial_line(int com, SerialLine* line);

    [[noreturn]] void exit(int code) override;
    [[nodiscard]] std::optional<int> exit_code() const { return m_exit_code; }

private:
    struct Key {
        uint64_t at_ns;
        int key;
    };

    NextEvent next_event(const PointState& point);

    uint64_t m_now_ns = 0;
    uint64_t m_quantum_ns = 1000;
    uint64_t m_step_ns = 1000;
    uint64_t m_idle_limit_ns = 50'000;
    std::optional<uint64_t> m_last_deadline_ns;
    std::vector<SimPeer*> m_peers;
    std::vector<SimPeer*> m_running;
    std::deque<Key> m_keys;
    std::deque<uint64_t> m_breaks;
    struct Termination {
        uint64_t at_ns;
        int signal;
    };
    std::deque<Termination> m_terminations;
    int m_raw_depth = 0;
    int m_raw_switches = 0;
    std::string m_out;
    std::string m_err;
    bool m_utf8 = false;
    bool m_ansi = false;
    bool m_terminal = false;
    uint16_t m_dos_version = 0x1606;  // 6.22
    std::optional<uint16_t> m_true_version = 0x1606;
    std::function<void(Regs&)> m_multiplex;
    uint16_t m_free_paragraphs = 0x9000;                // 576 KB
    Processor m_processor{CpuKind::WithCpuid, 0x0525};  // family 5, model 2, stepping 5
    uint64_t m_division_ns = 250;
    LocalTime m_start_time{2001, 2, 7, 16, 40, 0};
    std::map<std::string, std::string, std::less<>> m_env;
    std::string m_own_path = "/opt/torv/torv";
    std::string m_working_dir;
    MemoryFiles m_files;
    std::array<SerialLine*, 4> m_lines{};
    std::array<const SimLineEnd*, 4> m_sim_ends{};  // each line's simulated end, if it is one
    std::optional<int> m_exit_code;
};

}  // namespace platform
