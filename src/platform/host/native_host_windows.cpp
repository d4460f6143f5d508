// The Windows side of the native host: the console as keyboard and screen, Ctrl-C through the
// console control handler, waits in WaitForMultipleObjects on the lines' events, the console and
// a timer, and the process. The rest of NativeHost is in native_host.cpp.
// winsock2.h goes before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <cstdlib>
#include <deque>
#include <string>

#include "platform/host/com_line.h"
#include "platform/host/native_host.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace platform {
namespace {

// A pipe as standard input cannot be waited on: a wait for a key looks at it this often.
constexpr uint64_t kPipeLookNs = 10'000'000;
// Code page 437, the PC's.
constexpr UINT kPcCodePage = 437;

// The signals the PC knows for a request to end: the console closed (as a terminal hanging up),
// the user logging off or the system shutting down (as a termination).
constexpr int kHangUpSignal = 1;
constexpr int kTerminationSignal = 15;
// Windows ends the process once the handler of a close, log-off or shut-down returns (and a few
// seconds later whatever it does): the handler holds it that long for the run to end itself.
constexpr DWORD kEndingGraceMs = 10'000;

std::atomic<bool> g_break{false};
std::atomic<int> g_termination{0};
// Set by the console control handler, so that a host waiting on its handles wakes at once.
HANDLE g_break_event = nullptr;

// The console as found, put back on every exit.
struct ConsoleState {
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    bool in_console = false;
    bool out_console = false;
    DWORD in_mode = 0;
    DWORD out_mode = 0;
    UINT output_cp = 0;
    bool changed_out = false;
    bool changed_cp = false;
    std::atomic<bool> raw{false};
};
ConsoleState g_console;

// Keys read from the console, as the PC's keyboard gave them.
std::deque<int> g_console_keys;
// A pipe or a file as standard input (no console) is read as the bytes a terminal sends.
bool g_input_is_pipe = false;
HANDLE g_timer = nullptr;

void restore_console() {
    if (g_console.raw.exchange(false)) {
        (void)::SetConsoleMode(g_console.in, g_console.in_mode);
    }
    if (g_console.changed_out) {
        (void)::SetConsoleMode(g_console.out, g_console.out_mode);
        g_console.changed_out = false;
    }
    if (g_console.changed_cp) {
        (void)::SetConsoleOutputCP(g_console.output_cp);
        g_console.changed_cp = false;
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_break.store(true);
            if (g_break_event != nullptr) {
                (void)::SetEvent(g_break_event);
            }
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            // The first request is the run's to answer (it ends with its code, the port closed);
            // a second one ends the process at once, with the console put back.
            int none = 0;
            const int signal = event == CTRL_CLOSE_EVENT ? kHangUpSignal : kTerminationSignal;
            if (!g_termination.compare_exchange_strong(none, signal)) {
                restore_console();
                return FALSE;
            }
            if (g_break_event != nullptr) {
                (void)::SetEvent(g_break_event);
            }
            ::Sleep(kEndingGraceMs);
            restore_console();
            return FALSE;
        }
        default:
            restore_console();
            return FALSE;
    }
}

void write_all(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD n = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!::WriteFile(handle, bytes.data(), size, &n, nullptr) || n == 0) {
            return;  // a closed console loses the text; the run goes on
        }
        bytes.remove_prefix(n);
    }
}

// The PC's key for a console key press: its character in code page 437, or for a key without
// one (an arrow, a function key) kExtendedKey plus its scan code, which is the PC's. Shift,
// Ctrl, Alt and the lock keys alone give nothing.
std::optional<int> pc_key(const KEY_EVENT_RECORD& key) {
    if (const wchar_t c = key.uChar.UnicodeChar; c != 0) {
        if (c < 0x80) {
            return static_cast<int>(c);
        }
        // Windows knows the PC's code page itself.
        char byte = 0;
        BOOL lost = FALSE;
        if (::WideCharToMultiByte(kPcCodePage, 0, &c, 1, &byte, 1, nullptr, &lost) == 1 && !lost) {
            return static_cast<int>(static_cast<unsigned char>(byte));
        }
        return std::nullopt;  // a character the PC's keyboard could not type
    }
    switch (key.wVirtualKeyCode) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL:
        case VK_LWIN:
        case VK_RWIN:
        case VK_APPS:
            return std::nullopt;
        default:
            return kExtendedKey + static_cast<int>(key.wVirtualScanCode & 0xFF);
    }
}

}  // namespace

NativeHost::NativeHost() : m_start(std::chrono::steady_clock::now()) {
    g_break_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                       TIMER_ALL_ACCESS);
    if (g_timer == nullptr) {
        g_timer = ::CreateWaitableTimerW(nullptr, TRUE, nullptr);
    }
    g_console.in = ::GetStdHandle(STD_INPUT_HANDLE);
    g_console.out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    g_console.in_console = ::GetConsoleMode(g_console.in, &g_console.in_mode) != 0;
    g_console.out_console = ::GetConsoleMode(g_console.out, &g_console.out_mode) != 0;
    g_input_is_pipe = !g_console.in_console && ::GetFileType(g_console.in) == FILE_TYPE_PIPE;
    m_terminal = g_console.out_console;
    const char* term = std::getenv("TERM");
    const bool colours_wanted =
        std::getenv("NO_COLOR") == nullptr && (term == nullptr || std::string_view(term) != "dumb");
    if (m_terminal && colours_wanted) {
        // Colours and cursor moves through escape sequences, where the console takes them.
        m_ansi = (g_console.out_mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                 ::SetConsoleMode(g_console.out, g_console.out_mode | ENABLE_PROCESSED_OUTPUT |
                                                     ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
        g_console.changed_out =
            m_ansi && (g_console.out_mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0;
    }
    if (m_terminal) {
        // The console shows code page 437 as it stands; any other code page gets UTF-8.
        g_console.output_cp = ::GetConsoleOutputCP();
        if (g_console.output_cp == kPcCodePage) {
            m_utf8 = false;
        } else if (g_console.output_cp == CP_UTF8) {
            m_utf8 = true;
        } else {
            m_utf8 = ::SetConsoleOutputCP(CP_UTF8) != 0;
            g_console.changed_cp = m_utf8;
        }
    } else {
        m_utf8 = true;  // a file or a pipe gets UTF-8 text
    }
    (void)::SetConsoleCtrlHandler(on_console_event, TRUE);
}

NativeHost::~NativeHost() {
    restore_console();
}

void NativeHost::wait_until(uint64_t timeout_ns, const PointState& point) {
    std::array<HANDLE, 8> handles{};
    DWORD count = 0;
    for (const int descriptor : point.descriptors()) {
        if (descriptor >= 0) {
            handles[count++] = handle_of(descriptor);  // a line's event
        }
    }
    const bool keyboard = point.keyboard && !m_stdin_ended;
    if (keyboard) {
        read_keyboard();
        if (m_keys.ready(real_ns()) || !g_console_keys.empty()) {
            return;
        }
        if (g_console.in_console) {
            handles[count++] = g_console.in;
        } else if (g_input_is_pipe) {
            // A pipe cannot be waited on: it is looked at again this soon.
            timeout_ns = std::min(timeout_ns, kPipeLookNs);
        }
    }
    if (g_break_event != nullptr) {
        handles[count++] = g_break_event;
    }
    timeout_ns = std::min(timeout_ns, kLongestWaitNs);
    DWORD wait_ms = INFINITE;
    if (g_timer != nullptr) {
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>((timeout_ns + 99) / 100);  // relative, in 100 ns
        if (::SetWaitableTimer(g_timer, &due, 0, nullptr, nullptr, FALSE)) {
            handles[count++] = g_timer;
        } else {
            wait_ms = static_cast<DWORD>((timeout_ns + 999'999) / 1'000'000);
        }
    } else {
        wait_ms = static_cast<DWORD>((timeout_ns + 999'999) / 1'000'000);
    }
    // The timer is left as it is: the next wait sets it anew, which also clears its signal.
    (void)::WaitForMultipleObjects(count, handles.data(), FALSE, wait_ms);
}

void NativeHost::keyboard_raw(bool on) {
    if (on) {
        if (m_raw_depth++ == 0 && g_console.in_console) {
            // Keys one by one, unechoed; Ctrl-C still goes to the control handler.
            const DWORD raw = (g_console.in_mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                              ENABLE_PROCESSED_INPUT;
            g_console.raw = ::SetConsoleMode(g_console.in, raw) != 0;
        }
    } else if (m_raw_depth > 0 && --m_raw_depth == 0 && g_console.raw.exchange(false)) {
        (void)::SetConsoleMode(g_console.in, g_console.in_mode);
    }
}

void NativeHost::read_keyboard() {
    if (m_stdin_ended) {
        return;
    }
    if (g_console.in_console) {
        DWORD pending = 0;
        while (::GetNumberOfConsoleInputEvents(g_console.in, &pending) && pending > 0) {
            std::array<INPUT_RECORD, 32> records{};
            DWORD n = 0;
            if (!::ReadConsoleInputW(g_console.in, records.data(),
                                     static_cast<DWORD>(records.size()), &n) ||
                n == 0) {
                return;
            }
            for (DWORD i = 0; i < n; ++i) {
                const INPUT_RECORD& r = records[i];
                if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) {
                    continue;
                }
                if (const auto key = pc_key(r.Event.KeyEvent)) {
                    for (WORD k = 0; k < std::max<WORD>(r.Event.KeyEvent.wRepeatCount, 1); ++k) {
                        g_console_keys.push_back(*key);
                    }
                }
            }
        }
        return;
    }
    // A pipe or a file: the bytes a terminal would send.
    for (;;) {
        if (g_input_is_pipe) {
            DWORD available = 0;
            if (!::PeekNamedPipe(g_console.in, nullptr, 0, nullptr, &available, nullptr)) {
                m_stdin_ended = true;  // the writer has gone
                break;
            }
            if (available == 0) {
                return;
            }
        }
        unsigned char byte = 0;
        DWORD n = 0;
        if (!::ReadFile(g_console.in, &byte, 1, &n, nullptr) || n == 0) {
            m_stdin_ended = true;
            break;
        }
        m_keys.feed(byte, real_ns());
    }
    m_keys.end_of_input();
}

bool NativeHost::key_waiting() {
    read_keyboard();
    return !g_console_keys.empty() || m_keys.ready(real_ns());
}

std::optional<int> NativeHost::poll_key() {
    read_keyboard();
    if (!g_console_keys.empty()) {
        const int key = g_console_keys.front();
        g_console_keys.pop_front();
        return key;
    }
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
    // Taken: a further request is a new one, not the second that ends the process at once.
    return g_termination.exchange(0);
}

bool NativeHost::keyboard_ended() {
    read_keyboard();
    return m_stdin_ended && g_console_keys.empty() && !m_keys.ready(real_ns());
}

bool NativeHost::take_break() {
    if (!g_break.load()) {
        return false;
    }
    (void)::ResetEvent(g_break_event);
    return g_break.exchange(false);
}

void NativeHost::write(Stream stream, std::string_view bytes) {
    write_all(::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), bytes);
}

std::string NativeHost::own_path() {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

void NativeHost::exit(int code) {
    restore_console();
    for (auto& line : m_lines) {
        line.reset();  // closes the devices and puts their settings back
    }
    m_peers.clear();
    std::exit(process_status(code));
}

}  // namespace platform
