#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/serial_line.h"

namespace platform {

// Registers of a software interrupt call (the DOS and multiplex services). The buffer stands in
// for ES:DI where a call fills memory (the virtual-machine title of AX = 168Eh).
struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, ds = 0, es = 0;
    bool carry = false;
    char* buffer = nullptr;
    std::size_t buffer_size = 0;

    [[nodiscard]] uint8_t al() const { return static_cast<uint8_t>(ax & 0xFF); }
    [[nodiscard]] uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
    [[nodiscard]] uint8_t bl() const { return static_cast<uint8_t>(bx & 0xFF); }
    [[nodiscard]] uint8_t bh() const { return static_cast<uint8_t>(bx >> 8); }
    void set_al(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
    void set_ah(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
};

enum class Stream : uint8_t { Out, Err };

// Files held in memory: host path to contents.
using MemoryFiles = std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>, std::less<>>;

// A key that gives no character (an arrow, a function key): this plus its PC scan code (Up is
// kExtendedKey + 48h), one key as the keyboard reads it; kExtendedKey alone for one the
// keyboard cannot name.
inline constexpr int kExtendedKey = 0x100;

// The processor behind the virtual PC, by what a DOS program's identification tests can tell
// apart: the 8086/8088, NEC's V20/V30, the 80186, 80286 and 80386, an 80486 without CPUID, and any
// processor with CPUID.
enum class CpuKind : uint8_t { I8086, NecV20, I80186, I80286, I80386, I80486, WithCpuid };

struct Processor {
    CpuKind kind = CpuKind::WithCpuid;
    uint32_t signature = 0;  // CPUID leaf 1, EAX (stepping, model, family in bits 8..11)
};

// Calendar time as DOS reports it.
struct LocalTime {
    int year = 1980, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0;
};

// What the devices of the virtual PC wait for, worked out only for a host that asks.
class DeviceWaits {
public:
    // The next host time at which a device changes by itself what the PC sees (a byte has left
    // the transmitter, a byte held back to the line's pace may come in).
    [[nodiscard]] virtual std::optional<uint64_t> next_device_event_ns() = 0;
    // Descriptors that become readable when something arrives that the PC takes now (the
    // wait_descriptor() of each line whose UART has room for a byte); -1 for none.
    [[nodiscard]] virtual std::array<int, 4> wait_descriptors() = 0;

protected:
    ~DeviceWaits() = default;
};

// What the virtual PC tells its host at an interrupt point.
struct PointState {
    // The point found work (a byte moved, an interrupt is due): the PC runs on at once.
    bool busy = false;
    // A device works on its own (a byte on its way out) until its next event.
    bool in_flight = false;
    // The deadline the program polls towards, when its wait named one (WaitHint, pc.h): before
    // it nothing matters to the program but what arrives (a byte, a key, Ctrl-C) and the
    // devices' own events.
    std::optional<uint64_t> deadline_ns;
    // The program polls the keyboard: a key ends the wait.
    bool keyboard = false;
    // The program watches the modem inputs, which a serial device may change without waking the
    // host.
    bool modem_lines = false;
    // The access before this point wrote to a device (a modem line, a byte may have changed).
    bool after_write = false;
    DeviceWaits* devices = nullptr;

    [[nodiscard]] std::optional<uint64_t> device_event_ns() const {
        return devices != nullptr ? devices->next_device_event_ns() : std::nullopt;
    }
    [[nodiscard]] std::array<int, 4> descriptors() const {
        return devices != nullptr ? devices->wait_descriptors()
                                  : std::array<int, 4>{-1, -1, -1, -1};
    }
};

// What backs the virtual PC: a clock, serial lines, a keyboard, the console, the process.
// NativeHost is Linux or Windows; SimHost is virtual time with scripted peers.
class Host {
public:
    virtual ~Host() = default;

    // Monotonic time since the host was made, in nanoseconds.
    virtual uint64_t now_ns() = 0;
    // Called at every interrupt point. At a busy point the PC runs on; at one that found
    // nothing to do a native host waits (in poll() or WaitForMultipleObjects on the descriptors,
    // until the deadline or the next device event; briefly when neither is known), a simulated host
    // advances its virtual clock and runs its peers (straight to the next event when it knows every
    // one). True when the host waited or moved its clock on to an event: the devices look at their
    // lines again.
    virtual bool interrupt_point(const PointState& point) = 0;

    // Keyboard. The terminal is in raw mode (no echo, no line editing) only between
    // keyboard_raw(true) and keyboard_raw(false). poll_key gives the next key (a character, or
    // kExtendedKey plus a scan code), -1 once the input has ended, or nothing while no key is
    // there yet.
    virtual void keyboard_raw(bool on) = 0;
    virtual bool key_waiting() = 0;
    virtual std::optional<int> poll_key() = 0;
    // No key will come any more: the input has ended and every key has been read.
    virtual bool keyboard_ended() { return false; }
    // True once for each interrupt signal (Ctrl-C) since the last call.
    virtual bool take_break() = 0;
    // The signal that asked the process to end (SIGTERM, SIGHUP or SIGQUIT, by number), once,
    // or 0.
    virtual int take_termination() { return 0; }

    // The console's two streams, bytes as the program wrote them (code page 437).
    virtual void write(Stream stream, std::string_view bytes) = 0;
    // Whether console text is transcoded from code page 437 to UTF-8 on the way out.
    virtual bool console_utf8() = 0;
    // The answer of the ANSI driver check: a terminal that understands escape sequences.
    virtual bool ansi_console() = 0;
    // Whether standard output is a terminal (else a file or a pipe), for DOS's device
    // information of the handle.
    virtual bool console_is_terminal() { return false; }

    // DOS: the version answer (AL major, AH minor), the true version (BX), the multiplex
    // interrupt 2Fh (Windows, OS/2 and driver checks), the largest free block in paragraphs.
    virtual uint16_t dos_version() = 0;
    virtual std::optional<uint16_t> dos_true_version() = 0;
    virtual void multiplex(Regs& regs) = 0;
    virtual uint16_t free_paragraphs() = 0;

    // The processor, and the time it takes: `run_divisions` executes `count` unsigned 16-bit
    // divisions back to back, and the host clock advances by as long as they take.
    virtual Processor processor() = 0;
    virtual void run_divisions(uint32_t count) = 0;

    // Wall-clock time: seconds for the DOS clock and the local calendar time.
    virtual int64_t wall_seconds() = 0;
    virtual LocalTime local_time() = 0;

    virtual std::optional<std::string> env(std::string_view name) = 0;
    // The running program's own file.
    virtual std::string own_path() = 0;
    // Directory relative paths are taken from ("" for the process's working directory).
    virtual std::string working_dir() = 0;

    // Files the host holds in memory, by host path, in front of the file system (a simulated
    // host's fixtures, read as files are); null when every file is a real one.
    [[nodiscard]] virtual const MemoryFiles* memory_files() { return nullptr; }

    // The serial line behind COM1..COM4 (com 1..4), or null when it is absent.
    virtual SerialLine* serial_line(int com) = 0;
    // Why COMn (1..4) has no line, where the host knows more than that it has none: one line for
    // the error stream, or empty.
    [[nodiscard]] virtual std::string absent_line_note(int /*com*/) { return {}; }

    // Ends the process (or, in tests, the run) with the exit code.
    [[noreturn]] virtual void exit(int code) = 0;
};

// Thrown by a simulated host's exit(): the run ended with this code.
struct ProcessExit {
    int code;
};

// The status a process ends with for an exit code: the code's low 8 bits, as DOS kept them for
// the errorlevel. A code other than 0 whose low 8 bits are 0 (1024, for one) ends with
// kStatusOfZeroLowByte instead, so that no failure passes for a success.
inline constexpr int kStatusOfZeroLowByte = 232;
[[nodiscard]] constexpr int process_status(int exit_code) {
    const int low = exit_code & 0xFF;
    return low == 0 && exit_code != 0 ? kStatusOfZeroLowByte : low;
}

}  // namespace platform
