#include "platform/host/native_host.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "platform/host/virtual_time.h"

// The console, the keyboard, the waits and the process are the operating system's: Linux here,
// Windows in native_host_windows.cpp.
#ifndef _WIN32
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#endif

namespace platform {
namespace {

// The timed divisions read their divisor from memory and leave their result there, so that the
// compiler keeps every one of them.
volatile uint16_t g_divisor = 1;
volatile uint32_t g_quotient = 0;

}  // namespace

#ifndef _WIN32
namespace {

std::atomic<bool> g_break{false};
// Written by the interrupt signal's handler, so that a host waiting in poll() wakes at once.
int g_break_pipe[2] = {-1, -1};

// The terminal settings to put back; valid while g_raw is set. Read by the signal handlers.
struct termios g_saved_termios {};
volatile sig_atomic_t g_raw = 0;

// Wakes a host waiting in poll().
void wake() {
    if (g_break_pipe[1] >= 0) {
        const char byte = 1;
        (void)!::write(g_break_pipe[1], &byte, 1);
    }
}

void on_interrupt(int) {
    const int saved = errno;
    wake();
    g_break.store(true);
    errno = saved;
}

void drain_break_pipe() {
    char bytes[16];
    while (g_break_pipe[0] >= 0 && ::read(g_break_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

void restore_terminal() {
    if (g_raw) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
        g_raw = 0;
    }
}

// A signal that asks the process to end is handed to the program at its next interrupt point, so
// that the run ends through its clean-up. A second one before the program has taken the first
// (the program does not reach an interrupt point) ends the process at once, the terminal put back
// first.
std::atomic<int> g_termination{0};

void on_termination(int signal) {
    const int saved = errno;
    int none = 0;
    if (!g_termination.compare_exchange_strong(none, signal)) {
        restore_terminal();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    wake();
    errno = saved;
}

void install_handlers() {
    if (g_break_pipe[0] < 0 && ::pipe2(g_break_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_break_pipe[0] = g_break_pipe[1] = -1;  // Ctrl-C then wakes a waiting host at its deadline
    }
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
    struct sigaction ending {};
    ending.sa_handler = on_termination;
    sigemptyset(&ending.sa_mask);
    ending.sa_flags = 0;
    for (const int s : {SIGTERM, SIGHUP, SIGQUIT}) {
        ::sigaction(s, &ending, nullptr);
    }
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // a closed console loses the text; the run goes on
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

NativeHost::NativeHost() : m_start(std::chrono::steady_clock::now()) {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    m_utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
    const char* term = std::getenv("TERM");
    m_terminal = ::isatty(STDOUT_FILENO) == 1;
    m_ansi = m_terminal && term != nullptr && std::strcmp(term, "dumb") != 0 &&
             std::getenv("NO_COLOR") == nullptr;
    install_handlers();
}

NativeHost::~NativeHost() {
    restore_terminal();
}
#endif

uint64_t NativeHost::now_ns() {
    return m_virtual ? m_virtual_ns : real_ns();
}

bool NativeHost::interrupt_point(const PointState& point) {
    if (m_virtual) {
        return virtual_point(point);
    }
    // Work, or a byte on its way out while the program did not say it waits: the PC runs on.
    if (point.busy || (point.in_flight && !point.deadline_ns)) {
        m_idle = 0;
        return false;
    }
    const uint64_t now = now_ns();
    uint64_t until = 0;
    if (point.deadline_ns) {
        until = *point.deadline_ns;
        if (point.modem_lines) {
            until = std::min(until, now + kModemLookNs);
        }
    } else {
        // A wait whose end the PC did not name (it may watch a modem line, which wakes no one):
        // a few polls at full speed, then a short sleep.
        if (++m_idle < kIdlePollsBeforeSleep) {
            return false;
        }
        m_idle = 0;
        until = now + kIdleSleepNs;
    }
    if (const auto device_event = point.device_event_ns()) {
        until = std::min(until, *device_event);
    }
    if (const auto key = m_keys.decided_at(); key && point.keyboard) {
        until = std::min(until, *key);  // an Esc that nothing followed is a key then
    }
    if (until <= now) {
        return false;
    }
    // What the lines hold goes to the wire before the host sleeps.
    for (const auto& line : m_lines) {
        if (line) {
            line->flush_output();
        }
    }
    wait_until(until - now, point);
    return true;
}

#ifndef _WIN32
void NativeHost::wait_until(uint64_t timeout_ns, const PointState& point) {
    std::array<struct pollfd, 6> fds{};
    nfds_t count = 0;
    for (const int fd : point.descriptors()) {
        if (fd >= 0) {
            fds[count++] = {fd, POLLIN, 0};
        }
    }
    const bool keyboard = point.keyboard && !m_stdin_ended;
    if (keyboard) {
        fds[count++] = {STDIN_FILENO, POLLIN, 0};
        keyboard_raw(true);  // a key reaches a terminal's reader only in raw mode
    }
    if (g_break_pipe[0] >= 0) {
        fds[count++] = {g_break_pipe[0], POLLIN, 0};
    }
    timeout_ns = std::min(timeout_ns, kLongestWaitNs);
    const struct timespec timeout {
        static_cast<time_t>(timeout_ns / 1'000'000'000u),
            static_cast<long>(timeout_ns % 1'000'000'000u)
    };
    (void)::ppoll(fds.data(), count, &timeout, nullptr);
    if (keyboard) {
        keyboard_raw(false);
    }
}
#endif

bool NativeHost::virtual_point(const PointState& point) {
    if (!point.busy && point.deadline_ns) {
        const auto next = [&] {
            NextEvent e(m_virtual_ns);
            e.point(point);
            for (const auto& peer : m_peers) {
                e.peer(*peer);
            }
            for (const auto& line : m_lines) {
                e.line(line.get());
            }
            return e;
        };
        NextEvent event = next();
        if (event.complete()) {
            if (point.after_write) {
                run_peers();  // they see what the PC just did, at the time it did it
                event = next();
            }
            if (const auto target = event.jump(point)) {
                m_virtual_ns = *target;
                run_peers();
                return true;
            }
        }
    }
    m_virtual_ns += m_quantum_ns;
    run_peers();
    return false;
}

void NativeHost::run_peers() {
    for (const auto& peer : m_peers) {
        peer->run(m_virtual_ns);
    }
}

#ifndef _WIN32
void NativeHost::keyboard_raw(bool on) {
    if (on) {
        if (m_raw_depth++ == 0 && ::isatty(STDIN_FILENO) == 1 &&
            ::tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) {
            struct termios raw = g_saved_termios;
            raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            g_raw = 1;
            if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
                g_raw = 0;
            }
        }
    } else if (m_raw_depth > 0 && --m_raw_depth == 0) {
        restore_terminal();
    }
}
#endif

uint64_t NativeHost::real_ns() const {
    // The terminal's timing is real time, also while the PC runs in virtual time.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - m_start)
                                     .count());
}

#ifndef _WIN32
void NativeHost::read_keyboard() {
    while (!m_stdin_ended) {
        struct pollfd p {
            STDIN_FILENO, POLLIN, 0
        };
        const int ready = ::poll(&p, 1, 0);
        if (ready <= 0) {
            return;
        }
        if ((p.revents & (POLLIN | POLLHUP)) == 0) {
            m_stdin_ended = true;  // closed or invalid: no keyboard
            break;
        }
        unsigned char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1) {
            m_keys.feed(byte, real_ns());
        } else if (n == 0) {
            m_stdin_ended = true;
        } else {
            return;
        }
    }
    m_keys.end_of_input();
}

bool NativeHost::key_waiting() {
    read_keyboard();
    return m_keys.ready(real_ns());
}

std::optional<int> NativeHost::poll_key() {
    read_keyboard();
    if (const auto key = m_keys.next(real_ns())) {
        return key;
    }
    if (m_stdin_ended) {
        return -1;
    }
    return std::nullopt;
}

int NativeHost::take_termination() {
    if (g_termination.load() == 0) {
        return 0;
    }
    drain_break_pipe();
    // Taken: a further signal is a new request (which the program may be ignoring while it
    // ends), not the second one that ends the process at once.
    return g_termination.exchange(0);
}

bool NativeHost::keyboard_ended() {
    read_keyboard();
    return m_stdin_ended && !m_keys.ready(real_ns());
}

bool NativeHost::take_break() {
    if (!g_break.load()) {
        return false;
    }
    drain_break_pipe();
    return g_break.exchange(false);
}

void NativeHost::write(Stream stream, std::string_view bytes) {
    write_all(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO, bytes);
}
#endif

void NativeHost::multiplex(Regs& /*regs*/) {
    // Plain DOS: no Windows, no OS/2 answers; the registers stay as they were.
}

Processor NativeHost::processor() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        return {CpuKind::WithCpuid, eax};
    }
#endif
    // Not an x86 processor: one that identifies itself as a family no PC program knows.
    return {CpuKind::WithCpuid, 0x0F00};
}

void NativeHost::run_divisions(uint32_t count) {
    // Each division waits for the one before; the divisor is read afresh so that none is left
    // out.
    const auto start = std::chrono::steady_clock::now();
    uint32_t x = 0x1234;
    for (uint32_t i = 0; i < count; ++i) {
        x = static_cast<uint16_t>(x / g_divisor);
    }
    g_quotient = x;
    // The processor was busy: the next poll is not an idle one, so it does not sleep inside a
    // measurement.
    m_idle = 0;
    if (m_virtual) {
        m_virtual_ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
    }
}

int64_t NativeHost::wall_seconds() {
    if (m_virtual) {
        return m_virtual_wall_start + static_cast<int64_t>(m_virtual_ns / 1'000'000'000u);
    }
    return static_cast<int64_t>(std::time(nullptr));
}

LocalTime NativeHost::local_time() {
    const auto now = static_cast<std::time_t>(wall_seconds());
    struct tm tm {};
#ifdef _WIN32
    ::localtime_s(&tm, &now);
#else
    ::localtime_r(&now, &tm);
#endif
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<std::string> NativeHost::env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

#ifndef _WIN32
std::string NativeHost::own_path() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}
#endif

SerialLine* NativeHost::serial_line(int com) {
    return com >= 1 && com <= 4 ? m_lines[static_cast<std::size_t>(com - 1)].get() : nullptr;
}

void NativeHost::set_serial_line(int com, std::unique_ptr<SerialLine> line) {
    m_lines.at(static_cast<std::size_t>(com - 1)) = std::move(line);
}

std::string NativeHost::absent_line_note(int com) {
    return com >= 1 && com <= 4 ? m_absent_notes[static_cast<std::size_t>(com - 1)] : std::string();
}

void NativeHost::set_absent_line_note(int com, std::string note) {
    m_absent_notes.at(static_cast<std::size_t>(com - 1)) = std::move(note);
}

void NativeHost::use_virtual_clock(uint64_t quantum_ns) {
    m_virtual = true;
    m_quantum_ns = quantum_ns;
    m_virtual_ns = 0;
    m_virtual_wall_start = static_cast<int64_t>(std::time(nullptr));
}

void NativeHost::add_peer(std::unique_ptr<SimPeer> peer) {
    m_peers.push_back(std::move(peer));
}

#ifndef _WIN32
void NativeHost::exit(int code) {
    restore_terminal();
    for (auto& line : m_lines) {
        line.reset();  // closes the devices and puts their settings back
    }
    m_peers.clear();
    std::exit(process_status(code));
}
#endif

}  // namespace platform
