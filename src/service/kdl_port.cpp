#include "service/kdl_port.h"

#include <array>
#include <memory>
#include <new>

#include "platform/serial_library.h"
#include "platform/uart_registers.h"
#include "runtime/timing.h"

namespace torv {
namespace {

namespace serial = platform::serial;
namespace u = platform::uart;

// The fixed port table: UART base, IRQ and interrupt vector of COM1..COM4.
struct PortConstants {
    uint16_t base;
    int irq;
    uint8_t vector;
};
constexpr std::array<PortConstants, kKdlPortCount> kPorts = {{
    {0x3F8, 4, 0x0C},
    {0x2F8, 3, 0x0B},
    {0x3E8, 4, 0x0C},
    {0x2E8, 3, 0x0B},
}};

// After each change of the line the interface gets this long before the first byte.
constexpr uint16_t kSettleMs = 2;

// The port layer always runs 8 data bits and one stop bit; rate and parity change.
constexpr uint8_t kDataBits = 8;
constexpr uint8_t kStopBits = 1;

struct PortState {
    bool open = false;
    uint32_t baud = 0;
    char parity = 'N';
    std::unique_ptr<uint8_t[]> transmit;
    std::size_t receive_size = 0;
};

std::array<PortState, kKdlPortCount>& ports() {
    static std::array<PortState, kKdlPortCount> p;
    return p;
}

bool valid(int port) {
    return port >= 0 && port < kKdlPortCount;
}

PortState& state(int port) {
    return ports()[static_cast<std::size_t>(port)];
}

bool is_open(int port) {
    return valid(port) && state(port).open;
}

// How the interface makes a speed: what the UART is programmed for, and whether OUT1 selects
// the fast clock. The fast clock gives 400000 baud where the standard one gives 115200.
struct SpeedSetting {
    uint32_t uart_baud;
    bool out1;
};

SpeedSetting speed_setting(uint32_t baud) {
    switch (baud) {
        case 100000:
            return {28800, true};
        case 200000:
            return {57600, true};
        case 400000:
            return {115200, true};
        default:
            return {baud, false};
    }
}

// Programs the stored speed and format, then OUT1 as the speed table says. The library leaves
// the modem-control register at 08h: DTR, RTS and OUT1 off.
bool apply_line_settings(int port, uint32_t baud, char parity) {
    const SpeedSetting speed = speed_setting(baud);
    serial::LineSettings line;
    line.baud = speed.uart_baud;
    line.parity = parity == 'E' ? serial::Parity::Even : serial::Parity::None;
    line.data_bits = kDataBits;
    line.stop_bits = kStopBits;
    if (!serial::set_line(port, line)) {
        return false;
    }
    const uint8_t mcr = serial::modem_control(port);
    serial::set_modem_control(port, speed.out1 ? static_cast<uint8_t>(mcr | u::MCR_OUT1)
                                               : static_cast<uint8_t>(mcr & ~u::MCR_OUT1));
    return true;
}

// At interrupt level after each received byte: a byte that has filled the receive buffer
// empties it, so that reception goes on (what was in it is lost).
void receive_overflow(int port, uint8_t /*byte*/) {
    if (valid(port) && serial::receive_count(port) >= state(port).receive_size) {
        serial::flush_receive(port);
    }
}

// A change of speed or parity: the queued bytes leave at the old setting first.
int change_line(int port, uint32_t baud, char parity) {
    serial::drain(port);
    if (!apply_line_settings(port, baud, parity)) {
        return -1;  // the library refused before it touched the UART: the line stays as it was
    }
    PortState& s = state(port);
    s.baud = baud;
    s.parity = parity;
    serial::set_rts(port, true);
    kdl_delay_ms(kSettleMs);
    return 0;
}

}  // namespace

int kdl_port_open(int port, uint32_t baud, uint8_t* receive_buffer, std::size_t receive_size) {
    if (!valid(port)) {
        return -2;
    }
    PortState& s = state(port);
    if (s.open) {
        return -1;
    }
    std::unique_ptr<uint8_t[]> transmit(new (std::nothrow) uint8_t[kKdlTransmitSize]);
    if (!transmit) {
        return -3;
    }
    if (serial::installed(port)) {
        return -4;
    }
    const PortConstants& c = kPorts[static_cast<std::size_t>(port)];
    if (!serial::install(port, c.base, c.irq, c.vector)) {
        return -4;
    }
    if (serial::status(port) != serial::kStatusClean || !apply_line_settings(port, baud, 'N')) {
        serial::remove(port);
        return -4;
    }
    s.baud = baud;
    const std::size_t size =
        receive_size < kKdlReceiveSizeLimit ? receive_size : kKdlReceiveSizeLimit;
    serial::set_receive_buffer(port, receive_buffer, size);
    serial::set_transmit_buffer(port, transmit.get(), kKdlTransmitSize);
    s.receive_size = size;
    s.transmit = std::move(transmit);
    serial::set_receive_handler(port, &receive_overflow);
    serial::flush_receive(port);
    serial::flush_transmit(port);
    serial::set_rts(port, true);
    kdl_delay_ms(kSettleMs);
    s.open = true;
    return 0;
}

int kdl_port_close(int port) {
    if (!valid(port)) {
        return -2;
    }
    if (!state(port).open) {
        return -1;
    }
    serial::remove(port);  // the UART and the interrupt vector as they were found
    state(port) = PortState{};
    return 0;
}

int kdl_port_set_baud(int port, uint32_t baud) {
    if (!is_open(port)) {
        return -1;
    }
    return change_line(port, baud, state(port).parity);
}

int kdl_port_set_parity(int port, char parity) {
    if (!valid(port)) {
        return -2;
    }
    if (!is_open(port)) {
        return -1;
    }
    switch (parity) {
        case 'E':
        case 'e':
            return change_line(port, state(port).baud, 'E');
        case 'N':
        case 'n':
            return change_line(port, state(port).baud, 'N');
        default:
            return -1;
    }
}

int kdl_port_waiting(int port) {
    if (!valid(port)) {
        return -2;
    }
    return static_cast<int>(serial::receive_count(port));
}

int kdl_write_byte(int port, uint8_t byte) {
    if (!valid(port)) {
        return -2;
    }
    if (!is_open(port)) {
        return -1;
    }
    serial::flush_receive(port);
    serial::flush_transmit(port);
    serial::write_direct(port, byte);
    return 0;
}

bool kdl_send_block(int port, std::span<const uint8_t> block) {
    if (kdl_write_byte(port, static_cast<uint8_t>(block.size())) != 0) {
        return false;
    }
    uint8_t check = 0;
    for (const uint8_t b : block) {
        if (kdl_write_byte(port, b) != 0) {
            return false;
        }
        check ^= b;
    }
    return kdl_write_byte(port, check) == 0;
}

int kdl_read_byte(int port, uint8_t* destination) {
    if (!valid(port)) {
        return -2;
    }
    const int byte = serial::read_byte(port);
    if (byte < 0) {
        return -1;
    }
    *destination = static_cast<uint8_t>(byte);
    return 0;
}

int kdl_dtr_on(int port) {
    if (!is_open(port)) {
        return -1;
    }
    serial::set_dtr(port, true);
    return 0;
}

int kdl_dtr_off(int port) {
    if (!is_open(port)) {
        return -1;
    }
    serial::set_dtr(port, false);
    return 0;
}

int kdl_queue_byte(int port, uint8_t byte) {
    if (!is_open(port)) {
        return -1;
    }
    return serial::queue_byte(port, byte) ? 0 : -1;
}

std::size_t kdl_transmit_room(int port) {
    return is_open(port) ? serial::transmit_room(port) : 0;
}

uint32_t kdl_ticks() {
    return serial::ticks();
}

bool kdl_port_is_open(int port) {
    return is_open(port);
}

void divisor_to_kdl_index(int divisor, int fast_clock, int& index, uint32_t& baud) {
    struct Row {
        int divisor;
        int index;
        uint32_t baud;
        int fast_index;
        uint32_t fast_baud;
    };
    static constexpr Row kRows[] = {
        {1, 9, 115200, 12, 400000}, {2, 7, 57600, 10, 200000}, {3, 6, 38400, 6, 38400},
        {4, 5, 28800, 8, 100000},   {6, 3, 19200, 3, 19200},   {8, 2, 14400, 2, 14400},
        {12, 1, 9600, 1, 9600},
    };
    index = 7;
    baud = 57600;
    for (const Row& r : kRows) {
        if (r.divisor == divisor) {
            index = fast_clock != 0 ? r.fast_index : r.index;
            baud = fast_clock != 0 ? r.fast_baud : r.baud;
            return;
        }
    }
}

void kdl_index_to_divisor(int index, int& divisor, uint32_t& baud, int& fast_clock) {
    struct Row {
        int divisor;
        uint32_t baud;
        int fast_clock;
    };
    // Indexes 1..12; 11 leaves divisor and baud as they are.
    static constexpr Row kRows[] = {
        {12, 9600, 0},  {8, 14400, 0},  {6, 19200, 0}, {2, 57600, 0},
        {4, 28800, 0},  {3, 38400, 0},  {2, 57600, 0}, {4, 100000, 1},
        {1, 115200, 0}, {2, 200000, 1}, {0, 0, 0},     {1, 400000, 1},
    };
    fast_clock = 0;
    if (index == 11) {
        return;
    }
    if (index < 1 || index > 12) {
        divisor = 2;
        baud = 57600;
        return;
    }
    const Row& r = kRows[index - 1];
    divisor = r.divisor;
    baud = r.baud;
    fast_clock = r.fast_clock;
}

void reset_kdl_port() {
    ports() = {};
    serial::reset();
}

}  // namespace torv
