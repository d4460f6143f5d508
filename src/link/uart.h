#pragma once

// The update link's own UART driver: register-level access to the 8250/16450/16550 behind the four
// COM ports, reception by interrupt into one 2048-byte ring per interrupt line, transmission polled
// byte by byte. Every operation takes a port index 0..3 (COM1..COM4).

#include <cstdint>

#include "trace/trace_port.h"

namespace torv {

// 1..4 -> 0..3; any other value unchanged.
[[nodiscard]] int com_index(int com_number);
// 1 when the phone and trace ports cannot work together (shared interrupt line, missing port).
[[nodiscard]] int com_pair_invalid(int phone_com, int trace_com, int trace_mode);
// 1 when the BIOS COM table at 0040:0000 holds this index's base address.
[[nodiscard]] int uart_port_present(int index);

// Framing codes of uart_open.
enum Framing : int {
    kFraming8N1 = 0,
    kFraming8E1 = 1,
    kFraming8O1 = 2,
    kFraming8M1 = 3,
    kFraming8S1 = 4,
};

void uart_open(int index, uint8_t divisor, int framing, int out1);
void uart_close(int index);
void uart_set_divisor(int index, uint8_t divisor);
void uart_set_out1(int index, int on);
void uart_set_dtr(int index, int on);
void uart_set_rts(int index, int on);
void uart_put_byte(int index, uint8_t byte);
// 0..255, -1 when nothing is there, -2 once the ring has overflowed (until the next open).
[[nodiscard]] int uart_get_byte(int index);
[[nodiscard]] int uart_get_byte_wait(int index, int seconds);
// As uart_get_byte_wait, but the wait lasts `seconds` from now: for the next byte of a block,
// which a wait counted in whole seconds of the clock could give up on the moment it began.
[[nodiscard]] int uart_get_byte_within(int index, int seconds);
void uart_flush_input(int index);
// The bytes received on the port with a parity or framing error since the program started.
[[nodiscard]] uint32_t uart_line_errors(int index);
// 0 when CTS followed a raised RTS within about a second (trace cable), 1 when not (boot box).
[[nodiscard]] int uart_line_test(int index);
[[nodiscard]] int uart_is_open(int index);
// 1 while the port is open with its device (the host could open the device behind it).
[[nodiscard]] int uart_port_held(int index);

// The serial trace's port on this driver: present, opened 8N1, written byte by byte, closed.
[[nodiscard]] TracePort uart_trace_port();

void reset_uart();

}  // namespace torv
