#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class Parity : uint8_t { None, Even, Odd, Mark, Space };

// How a line frames its bytes: rate, data bits, parity and stop bits.
struct LineConfig {
    uint32_t baud = 115200;
    uint8_t data_bits = 8;
    Parity parity = Parity::None;
    uint8_t stop_bits = 1;

    // Bits on the wire for one byte: start bit, data bits, parity bit, stop bits.
    [[nodiscard]] unsigned frame_bits() const {
        return 1u + data_bits + (parity == Parity::None ? 0u : 1u) + stop_bits;
    }
    // Line time of one byte in nanoseconds.
    [[nodiscard]] uint64_t byte_time_ns() const {
        return baud == 0 ? 0 : uint64_t{frame_bits()} * 1'000'000'000ull / baud;
    }
    friend bool operator==(const LineConfig&, const LineConfig&) = default;
};

// A byte as a receiving UART sees it, with the errors it detected.
struct ReceivedByte {
    uint8_t value = 0;
    bool parity_error = false;
    bool framing_error = false;
};

struct ModemInputs {
    bool cts = false;
    bool dsr = false;
    bool ri = false;
    bool dcd = false;
    friend bool operator==(const ModemInputs&, const ModemInputs&) = default;
};

// One end of a serial line as a UART model sees it. Implementations: a Linux tty, a Windows COM
// port, one end of a simulated line pair, a network serial port (RFC 2217). The model only asks; a
// line that cannot do something (a pty has no modem lines) says so and ignores the request.
class SerialLine {
public:
    virtual ~SerialLine() = default;

    // Rate and framing for both directions. A line may refuse a rate it cannot set; it then
    // returns false and keeps the previous one.
    virtual bool configure(const LineConfig& config) = 0;
    [[nodiscard]] virtual LineConfig config() const = 0;

    // Hands one byte to the transmitter. The caller paces itself by tx_idle().
    virtual void transmit(uint8_t byte) = 0;
    // True when the transmitter takes another byte: the previous one has left it (or, on a line
    // that queues a little ahead of the wire, there is room in the queue).
    [[nodiscard]] virtual bool tx_idle() = 0;
    // True when every byte handed over has left the line.
    [[nodiscard]] virtual bool tx_drained() { return tx_idle(); }
    // How long until tx_idle() turns true by itself, for a host that sleeps meanwhile; nothing
    // when the line cannot tell (the UART then looks again a byte time after the last byte).
    [[nodiscard]] virtual std::optional<uint64_t> tx_wait_ns() { return std::nullopt; }
    // The next received byte whose stop bit has passed, if any.
    virtual std::optional<uint8_t> receive() = 0;
    // The same with the errors the receiver saw; a line that does not report them says none.
    virtual std::optional<ReceivedByte> receive_frame() {
        if (const auto byte = receive()) {
            return ReceivedByte{*byte, false, false};
        }
        return std::nullopt;
    }
    // The UART's receive FIFO was cleared: drops what the line has received and not yet handed
    // over. A line that holds nothing of its own (a tty, whose driver keeps its buffer) keeps it.
    virtual void discard_input() {}

    virtual void set_dtr(bool on) = 0;
    virtual void set_rts(bool on) = 0;
    [[nodiscard]] virtual ModemInputs modem_inputs() = 0;
    [[nodiscard]] virtual bool has_modem_lines() const = 0;

    // The program starts or stops using the port. A line whose device is opened only while the
    // port is in use (DeferredLine) opens it at the first acquire (Opened) and closes it after
    // the last release; acquire is Failed, with `why`, when the device cannot be opened. A line
    // that is always there has nothing to do (Held).
    enum class Acquired : uint8_t { Held, Opened, Failed };
    virtual Acquired acquire(std::string& why) {
        (void)why;
        return Acquired::Held;
    }
    virtual void release() {}

    // A short description for diagnostics ("/dev/ttyUSB0", "sim").
    [[nodiscard]] virtual std::string name() const = 0;

    // A descriptor that becomes readable when the line may have something for the PC (a byte,
    // a modem-line change), for the native host to wait on; -1 when there is none.
    [[nodiscard]] virtual int wait_descriptor() const { return -1; }
    // Sends what the line holds back to coalesce writes; the native host calls it before it
    // waits, so that nothing the phone must answer stays unsent.
    virtual void flush_output() {}
    // The line has gone (a device unplugged, a connection closed) and has said so once; it
    // takes no settings any more.
    [[nodiscard]] virtual bool gone() const { return false; }
};

}  // namespace platform
