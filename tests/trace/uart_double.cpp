// A stand-in for the UART driver while the driver itself is not part of the build: the operations
// the trace uses, straight onto the host's serial line behind each COM port (no registers, no
// interrupts). A port is present when the BIOS COM table holds its base address; the line runs at
// 115200 / divisor baud with the framing asked for; each byte waits for the transmitter.

#include <array>

#include "link/uart.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace torv {
namespace {

constexpr uint16_t kBiosSegment = 0x40;
constexpr uint32_t kUartClock = 115200;
constexpr uint32_t kFastCardClock = 406000;

struct Port {
    bool open = false;
};
std::array<Port, 4> g_ports;

platform::SerialLine* line_of(int index) {
    if (index < 0 || index > 3) {
        return nullptr;
    }
    return platform::current_machine().host().serial_line(index + 1);
}

}  // namespace

int com_index(int com_number) {
    return com_number >= 1 && com_number <= 4 ? com_number - 1 : com_number;
}

int uart_port_present(int index) {
    if (index < 0 || index > 3) {
        return 0;
    }
    return platform::peekw(kBiosSegment, static_cast<uint16_t>(index * 2)) != 0 ? 1 : 0;
}

void uart_open(int index, uint8_t divisor, int framing, int out1) {
    platform::SerialLine* line = line_of(index);
    if (line == nullptr || divisor == 0) {
        return;
    }
    static constexpr platform::Parity kParity[] = {platform::Parity::None, platform::Parity::Even,
                                                   platform::Parity::Odd, platform::Parity::Mark,
                                                   platform::Parity::Space};
    platform::LineConfig config;
    config.baud = (out1 != 0 ? kFastCardClock : kUartClock) / divisor;
    config.parity = framing >= 0 && framing <= 4 ? kParity[framing] : platform::Parity::None;
    (void)line->configure(config);
    g_ports[static_cast<std::size_t>(index)].open = true;
}

void uart_close(int index) {
    if (index >= 0 && index <= 3) {
        g_ports[static_cast<std::size_t>(index)].open = false;
    }
}

int uart_is_open(int index) {
    return index >= 0 && index <= 3 && g_ports[static_cast<std::size_t>(index)].open ? 1 : 0;
}

void uart_put_byte(int index, uint8_t byte) {
    platform::SerialLine* line = line_of(index);
    if (line == nullptr || uart_is_open(index) == 0) {
        return;
    }
    while (!line->tx_idle()) {
        (void)platform::clock_ms();  // an interrupt point: time passes
    }
    line->transmit(byte);
}

void reset_uart() {
    g_ports = {};
}

}  // namespace torv
