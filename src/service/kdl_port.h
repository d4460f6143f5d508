#pragma once

// The service bus's serial-port layer: puts the phone service link on one of COM1..COM4 through
// the platform's serial library. It owns the port's line settings (speed with the OUT1 fast
// clock, parity, data and stop bits), hands reception and buffered transmission to the library,
// and offers the byte operations the frame level, the power-on handshakes and the E-Plix boot
// use. It also converts between the service link's baud indexes and the update link's divisors.
//
// Every operation takes a port index 0..3 (COM1..COM4). Results: 0 done; negative values are
// errors (-2 a port index above 3 unless noted). Nothing is printed.

#include <cstddef>
#include <cstdint>
#include <span>

namespace torv {

inline constexpr int kKdlPortCount = 4;
// The layer's transmit buffer for frames sent with buffered writes.
inline constexpr std::size_t kKdlTransmitSize = 2048;
// The largest receive buffer the layer hands to the library.
inline constexpr std::size_t kKdlReceiveSizeLimit = 65520;

// Opens the port at `baud`, 8 data bits, no parity, 1 stop bit, with the caller's receive
// buffer. -1 already open; -3 no memory for the transmit buffer; -4 the serial library refused
// the port (already in use, its UART did not answer cleanly, or it cannot run at `baud`).
// After any error the port is still closed.
[[nodiscard]] int kdl_port_open(int port, uint32_t baud, uint8_t* receive_buffer,
                                std::size_t receive_size);
// -1 not open.
int kdl_port_close(int port);
// Lets the transmit buffer drain, then reprograms the speed; DTR is off and RTS on afterwards.
// -1 a bad port, a port that is not open or a speed the port cannot run at (nothing changed).
int kdl_port_set_baud(int port, uint32_t baud);
// "E"/"e" even, "N"/"n" none; -1 for any other character (nothing changed), or a port that is
// not open. DTR is off and RTS on afterwards.
int kdl_port_set_parity(int port, char parity);
// Received bytes waiting, or -2.
[[nodiscard]] int kdl_port_waiting(int port);
// Empties both buffers (everything received so far is discarded), then writes the byte straight
// to the UART as soon as its holding register is empty, with interrupts off from the start of
// the wait to the write. No time limit. -1 a port that is not open.
int kdl_write_byte(int port, uint8_t byte);
// A block as a boot ROM or the power-on code takes it, each byte written so: its length byte,
// the bytes and their XOR. False when a write was refused.
bool kdl_send_block(int port, std::span<const uint8_t> block);
// 0 with the oldest received byte in `destination`; -1 when none is waiting (never waits).
[[nodiscard]] int kdl_read_byte(int port, uint8_t* destination);
// DTR (the phone's ignition line) on or off: -1 a bad port or a port that is not open.
int kdl_dtr_on(int port);
int kdl_dtr_off(int port);

// Buffered frame output: queues one byte; -1 when the transmit buffer is full or the port is
// not open.
int kdl_queue_byte(int port, uint8_t byte);
// Room left in the transmit buffer (0 for a port that is not open).
[[nodiscard]] std::size_t kdl_transmit_room(int port);
// The BIOS clock tick count, 18.2 ticks a second.
[[nodiscard]] uint32_t kdl_ticks();
// Whether the port is open.
[[nodiscard]] bool kdl_port_is_open(int port);

// The update link's divisor (with or without the fast clock) as a baud index and its baud.
void divisor_to_kdl_index(int divisor, int fast_clock, int& index, uint32_t& baud);
// A baud index as the update link's divisor, baud and fast-clock flag. The flag is always
// cleared first; index 11 leaves divisor and baud as they were.
void kdl_index_to_divisor(int index, int& divisor, uint32_t& baud, int& fast_clock);

void reset_kdl_port();

}  // namespace torv
