#pragma once

// The virtual PC as the system sees it: what DOS, the BIOS and the PC hardware gave the program.
// Every call is an interrupt point: received serial bytes reach their UARTs, pending interrupts
// are delivered to their vectors and a waiting Ctrl-C runs its handler before the call returns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cpu.h"
#include "platform/host/host.h"

namespace platform {

class Machine;

// Port I/O.
uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);

// The processor's interrupt flag.
using InterruptState = bool;
[[nodiscard]] InterruptState save_and_disable();
void restore_interrupts(InterruptState state);
void disable_interrupts();
void enable_interrupts();
[[nodiscard]] bool interrupts_enabled();

// The processor: the instructions of the classic identification tests, answered as the
// processor behind the virtual PC would (platform/cpu.h says how each kind differs). They are
// instructions, not interrupt points.
// PUSHF/POPF and, from the 80386 on, PUSHFD/POPFD; the interrupt flag is the one above.
[[nodiscard]] uint16_t cpu_pushf();
void cpu_popf(uint16_t flags);
[[nodiscard]] uint32_t cpu_pushfd();
void cpu_popfd(uint32_t flags);
// SHR r16, CL.
[[nodiscard]] uint16_t cpu_shr(uint16_t value, uint8_t count);
// PUSH SP: the value stored, and SP before the push.
struct PushedSp {
    uint16_t pushed;
    uint16_t sp;
};
[[nodiscard]] PushedSp cpu_push_sp();
[[nodiscard]] CpuidRegs cpu_cpuid(uint32_t leaf);
// `count` unsigned 16-bit divisions (DIV r16) of DX:AX = 0:x by 1, back to back, as the timing
// loop of a clock estimate executes them; the timer runs on meanwhile.
void cpu_divide_loop(uint32_t count);

// Interrupt vectors (DOS get and set vector). An interrupt routine is a plain function; it ends
// its hardware interrupt by writing the end-of-interrupt command to port 20h itself.
using InterruptHandler = void (*)();
[[nodiscard]] InterruptHandler get_vector(uint8_t number);
void set_vector(uint8_t number, InterruptHandler handler);

// Memory: the BIOS data area at segment 0040h (COM base table at offset 0, tick counter at 6Ch).
[[nodiscard]] uint8_t peekb(uint16_t segment, uint16_t offset);
[[nodiscard]] uint16_t peekw(uint16_t segment, uint16_t offset);
[[nodiscard]] uint32_t peekl(uint16_t segment, uint16_t offset);
void pokeb(uint16_t segment, uint16_t offset, uint8_t value);
void pokew(uint16_t segment, uint16_t offset, uint16_t value);

// Software interrupts: DOS (21h: 25h, 30h, 3301h, 3306h, 35h, 48h) and the multiplex interrupt
// (2Fh).
void int86(uint8_t number, Regs& regs);

// Keyboard: a key waiting, and a key read without echo (-1 when the input has ended).
[[nodiscard]] bool kbhit();
int getch();
// Nobody can press a key any more: the keyboard's input has ended (standard input at its end)
// and every key has been read.
[[nodiscard]] bool keyboard_ended();

// The interrupt signal (Ctrl-C), and the signals that ask the process to end (a hang-up, SIGQUIT,
// SIGTERM: what a session or a supervising program sends). A handler stays installed until
// replaced; it runs in the main flow at an interrupt point, never inside a signal handler (an
// ending signal's handler also while the Ctrl-C handler waits for its answer). Without a handler
// (kSignalDefault) Ctrl-C ends the process with 130, an ending signal with 128 plus its number,
// the devices closed and the terminal restored. A second ending signal before the first has been
// handled ends the process at once.
using SignalHandler = void (*)(int);
constexpr int kSigHup = 1;
constexpr int kSigInt = 2;
constexpr int kSigQuit = 3;
constexpr int kSigTerm = 15;
void signal_ignore(int);
void signal_default(int);
inline const SignalHandler kSignalIgnore = &signal_ignore;
inline const SignalHandler kSignalDefault = &signal_default;
// Installs a handler (or kSignalIgnore / kSignalDefault); returns the previous one, or null for
// a signal that cannot be handled.
SignalHandler set_signal(int signal, SignalHandler handler);
// DOS extended Ctrl-Break checking (AX = 3301h).
[[nodiscard]] bool break_checking();

// Clocks: milliseconds since the program started, the DOS clock in seconds, and the local date
// and time.
[[nodiscard]] uint32_t clock_ms();
[[nodiscard]] int64_t dos_time();
[[nodiscard]] LocalTime dos_local_time();

// Waits that cost nothing. A busy wait that does nothing but poll (the timer, the clocks, the
// keyboard, its UART's status, receive buffers that interrupt routines fill) may name its
// deadline once it has looked and found that what it waits for has not come yet, for as long as
// it runs. The host then need not let the program poll again before the deadline unless
// something arrives for it (a received byte, a key, Ctrl-C) or a device changes by itself (a
// byte has left the transmitter): the native host sleeps, a simulated one moves its clock
// straight on. The wait still decides for itself when it ends; the hint only says when its next
// look can matter. A wait that watches the modem lines says so (watching_modem_lines): a
// modem-line change on a serial device wakes no sleeping host, which therefore looks again every
// millisecond.
struct Deadline {
    enum class Kind : uint8_t { Timer, Clock };
    Kind kind = Kind::Clock;
    uint64_t at = 0;  // Timer: the 8253's input clock; Clock: host time in nanoseconds
    bool modem_lines = false;
};
// When channel 0 of the timer will have stepped `counts` counts beyond the count the program last
// latched (or read). Until then the host wakes the program twice in every counter period, so that
// it sees each wrap of the counter.
[[nodiscard]] Deadline timer_deadline(uint32_t counts);
// When clock_ms() reaches `ms`.
[[nodiscard]] Deadline clock_deadline(uint32_t ms);
// When the BIOS tick counter (0040:006Ch) has counted `ticks` ticks beyond what it shows now.
[[nodiscard]] Deadline tick_deadline(uint32_t ticks);
// A wait without a time limit: what arrives, or a device's own event (the transmitter empties),
// ends it.
[[nodiscard]] Deadline no_deadline();
// The same deadline for a wait that also ends when a modem input changes.
[[nodiscard]] inline Deadline watching_modem_lines(Deadline deadline) {
    deadline.modem_lines = true;
    return deadline;
}

// Names the deadline of the wait in whose scope it lives. Scopes nest; the innermost counts. An
// interrupt routine or a Ctrl-C handler that runs meanwhile is not bound by it.
class WaitHint {
public:
    explicit WaitHint(Deadline deadline);
    ~WaitHint();
    WaitHint(const WaitHint&) = delete;
    WaitHint& operator=(const WaitHint&) = delete;

private:
    Machine* m_machine;
};

// The console. Text is code page 437, transcoded to UTF-8 where the console is UTF-8. Text of
// the host (file names, arguments, the environment) goes out as the host gave it.
void console_write(Stream stream, std::string_view text);
void console_write_host(Stream stream, std::string_view bytes);
[[nodiscard]] bool console_utf8();

// The environment and the program's own file.
[[nodiscard]] std::optional<std::string> get_env(std::string_view name);
[[nodiscard]] std::string own_path();

// The serial ports are the special fast card: with MCR OUT1 set, their UART clock gives 406000
// instead of 400000 baud at divisor 1 (115200 with OUT1 off).
void set_fast_card(bool present);

// A serial line that cannot carry the rate or framing its UART was programmed for (a USB adapter
// without that rate) keeps its previous setting, which the program cannot see from the UART.
// The handler learns of it in the main flow at the next interrupt point, once for each refused
// setting, with the COM number (1..4) and the rate asked for; it usually ends the run. Without
// a handler the refusal is only reported on the error stream. Returns the previous handler.
using LineRefusedHandler = void (*)(int com, uint32_t baud);
LineRefusedHandler set_line_refused_handler(LineRefusedHandler handler);

// The program starts or stops using the serial port at `base` (3F8h, 2F8h, 3E8h, 2E8h). The host
// holds the port's device (a tty, a network serial port) only while the program uses it, so a
// port the program never opens stays free for other programs. When the device cannot be opened,
// one line on the error stream says why, and the handler learns of it in the main flow at the
// next interrupt point with the COM number (1..4); it usually ends the run. Calls nest: the device
// is closed after as many stops as there were starts. Returns the previous handler.
// open_serial_port is true when the port's device is held (or the port needs none).
bool open_serial_port(uint16_t base);
void close_serial_port(uint16_t base);
using PortUnavailableHandler = void (*)(int com);
PortUnavailableHandler set_port_unavailable_handler(PortUnavailableHandler handler);

// What COM `com` (1..4) is mapped to on the host ("/dev/ttyUSB0", "rfc2217://bench:4001", "sim"),
// or nothing when the PC has no such port.
[[nodiscard]] std::optional<std::string> serial_port_name(int com);

// Hears of the end of the process, with the exit code, just before the host ends it (once). Returns
// the previous one.
using ExitObserver = void (*)(int code);
ExitObserver set_exit_observer(ExitObserver observer);

// Ends the process with the exit code; the process status is process_status(code) (host.h).
[[noreturn]] void exit_process(int code);

}  // namespace platform
