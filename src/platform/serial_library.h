#pragma once

// The serial communication library of the virtual PC: interrupt-driven I/O on up to four UART
// ports of the 8250/16450/16550A family, as a ready-made DOS library offered it. A port is
// installed with its base address, IRQ and interrupt vector; from then on the library's interrupt
// routine stores received bytes in the caller's receive ring (calling a per-byte handler after
// each) and feeds the UART from the caller's transmit ring, in the background, from the
// transmitter-empty interrupt. Removing the port puts the UART, the 8259 mask bit and the vector
// back as they were found. No flow control of any kind.
//
// The library drives the UART register by register through port I/O, like any program of the
// PC; it shares the hardware with the program's own UART driver, one of them owning a port at a
// time. Interrupts reach it only at the virtual PC's interrupt points (port I/O, tick reads),
// never between two of its memory accesses, so its rings need no further locking.

#include <cstddef>
#include <cstdint>

namespace platform::serial {

inline constexpr int kPortCount = 4;

enum class Parity : uint8_t { None, Even, Odd, Mark, Space };

struct LineSettings {
    uint32_t baud = 9600;
    Parity parity = Parity::None;
    uint8_t data_bits = 8;  // 5..8
    uint8_t stop_bits = 1;  // 1 or 2
};

// The status of an installed port (bits); 0 is clean.
inline constexpr int kStatusClean = 0;
inline constexpr int kStatusNoUart = 0x01;            // nothing answers at the base address
inline constexpr int kStatusTransmitterStuck = 0x02;  // the transmitter never became empty
inline constexpr int kStatusNotInstalled = 0x80;

// Called at interrupt level after each received byte has been stored (or dropped, when the ring
// was full). It may call read_byte, receive_count and flush_receive, nothing else.
using ReceiveHandler = void (*)(int port, uint8_t byte);

// Whether the library has this port (0..3) installed.
[[nodiscard]] bool installed(int port);
// Installs a port: takes the UART at `base` and hooks `vector` for `irq` (0..7, on the 8259),
// unmasking the IRQ; the UART's registers, the mask bit and the vector are kept for remove().
// Ports on one IRQ share the vector. False, with nothing changed, for a bad port number, a port
// already installed, an IRQ the PC has not, a vector other than the IRQ's, or a vector that
// another installed port holds for another IRQ. Whether the UART answers is then in status().
[[nodiscard]] bool install(int port, uint16_t base, int irq, uint8_t vector);
[[nodiscard]] int status(int port);
// Uninstalls a port: its interrupts off, the UART's registers restored, and, with the last port
// on its IRQ, the 8259 mask bit and the vector. The rings are the caller's again.
void remove(int port);

// Programs rate and framing: the divisor for the 115200 baud clock, the line control register,
// and the modem-control register 08h (OUT2 on; DTR, RTS and OUT1 off). False, with nothing
// changed, for a rate no divisor gives within 3 % or a framing the UART does not have.
[[nodiscard]] bool set_line(int port, const LineSettings& settings);

// The caller's rings. The library fills the receive ring up to `size` bytes (a full ring drops
// further bytes) and empties the transmit ring; both start empty.
void set_receive_buffer(int port, uint8_t* buffer, std::size_t size);
void set_transmit_buffer(int port, uint8_t* buffer, std::size_t size);
void set_receive_handler(int port, ReceiveHandler handler);

// Queues a byte for the background transmission; false when the transmit ring is full (or
// there is none).
[[nodiscard]] bool queue_byte(int port, uint8_t byte);
// Writes a byte straight to the UART: waits, with interrupts disabled from the start of the
// wait to the write, until the transmitter holding register is empty. No time limit.
void write_direct(int port, uint8_t byte);
// The oldest received byte, or -1 when the receive ring is empty. Never waits.
[[nodiscard]] int read_byte(int port);
[[nodiscard]] std::size_t receive_count(int port);
[[nodiscard]] std::size_t transmit_count(int port);
[[nodiscard]] std::size_t transmit_room(int port);
void flush_receive(int port);
void flush_transmit(int port);
// Waits until the transmit ring is empty and the UART's transmitter has sent its last bit, so
// that a change of rate or framing garbles nothing on its way out. The ring waits without limit;
// the UART's shift register at most a few clock ticks.
void drain(int port);

void set_dtr(int port, bool on);
void set_rts(int port, bool on);
[[nodiscard]] uint8_t modem_control(int port);
void set_modem_control(int port, uint8_t value);

// The BIOS time-of-day tick count (0040:006Ch, 18.2 ticks a second).
[[nodiscard]] uint32_t ticks();

// Forgets every port without touching the hardware: for a new virtual PC.
void reset();

}  // namespace platform::serial
