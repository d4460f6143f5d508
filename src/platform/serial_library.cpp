#include "platform/serial_library.h"

#include <array>
#include <optional>
#include <utility>

#include "platform/pc.h"
#include "platform/uart_registers.h"

namespace platform::serial {
namespace {

using uart::port;
using uart::Reg;
namespace u = uart;

constexpr uint16_t kPicCommand = 0x20;
constexpr uint16_t kPicMask = 0x21;
constexpr uint8_t kEndOfInterrupt = 0x20;
constexpr int kIrqCount = 8;  // the PC's one 8259
constexpr uint8_t kFirstVector = 0x08;

constexpr uint16_t kBiosDataSegment = 0x40;
constexpr uint16_t kBiosTicks = 0x6C;

// The divisor 1 rate of the UART clock.
constexpr uint32_t kClock = 115200;
// A rate is taken when a divisor gives it within this part of the rate.
constexpr uint32_t kRateTolerancePercent = 3;
// The transmitter must have sent its last byte within this many clock ticks (a byte at 300
// baud takes well under one); beyond it the UART counts as stuck.
constexpr uint32_t kShiftRegisterTicks = 3;
// Polls of the line status for an empty transmitter when a port is installed.
constexpr int kTransmitterPolls = 1000;
// An interrupt routine serves at most this many conditions of one UART before it returns, so
// that a UART that keeps requesting cannot hold the PC in its routine.
constexpr int kConditionsPerInterrupt = 64;
constexpr std::size_t kFifoDepth = 16;
// FIFO on, both FIFOs cleared, an interrupt for every received byte.
constexpr uint8_t kFifoOn = u::FCR_ENABLE | u::FCR_CLEAR_RX | u::FCR_CLEAR_TX;

struct Ring {
    uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t head = 0;  // next free slot
    std::size_t tail = 0;  // oldest byte
    std::size_t count = 0;

    // The caller's storage, empty; none for a null buffer or a size of 0.
    void give(uint8_t* buffer, std::size_t bytes) {
        *this = Ring{};
        if (buffer != nullptr && bytes > 0) {
            data = buffer;
            size = bytes;
        }
    }
    [[nodiscard]] bool full() const { return count == size; }
    void clear() { head = tail = count = 0; }
    bool put(uint8_t byte) {
        if (data == nullptr || full()) {
            return false;
        }
        data[head] = byte;
        head = head + 1 == size ? 0 : head + 1;
        ++count;
        return true;
    }
    int take() {
        if (count == 0) {
            return -1;
        }
        const uint8_t byte = data[tail];
        tail = tail + 1 == size ? 0 : tail + 1;
        --count;
        return byte;
    }
};

// What install found in the UART, put back by remove.
struct SavedUart {
    uint8_t ier = 0;
    uint8_t lcr = 0;
    uint8_t mcr = 0;
    uint8_t dll = 0;
    uint8_t dlm = 0;
};

struct Port {
    bool installed = false;
    uint16_t base = 0;
    int irq = 0;
    int status = kStatusNotInstalled;
    bool fifo = false;
    uint8_t ier = 0;            // what the library last wrote to the interrupt enable register
    bool transmitting = false;  // the transmitter-empty interrupt is on
    SavedUart saved;
    Ring rx;
    Ring tx;
    ReceiveHandler handler = nullptr;
};

// What the first port on an IRQ found, put back with the last.
struct Line {
    int users = 0;
    InterruptHandler vector = nullptr;
    bool was_masked = true;
};

struct Library {
    std::array<Port, kPortCount> ports{};
    std::array<Line, kIrqCount> lines{};
};

Library& lib() {
    static Library l;
    return l;
}

bool valid(int p) {
    return p >= 0 && p < kPortCount;
}

Port& at(int p) {
    return lib().ports[static_cast<std::size_t>(p)];
}

uint16_t reg(const Port& p, Reg r) {
    return port(p.base, r);
}

void set_ier(Port& p, uint8_t value) {
    p.ier = value;
    outb(reg(p, Reg::IER), value);
}

uint16_t divisor_of(uint32_t baud) {
    if (baud == 0) {
        return 0;
    }
    const uint32_t d = (kClock + baud / 2) / baud;
    if (d == 0 || d > 0xFFFF) {
        return 0;
    }
    const uint32_t actual = kClock / d;
    const uint32_t off = actual > baud ? actual - baud : baud - actual;
    return uint64_t{off} * 100 <= uint64_t{baud} * kRateTolerancePercent ? static_cast<uint16_t>(d)
                                                                         : 0;
}

uint8_t lcr_of(const LineSettings& s) {
    uint8_t lcr = static_cast<uint8_t>((s.data_bits - 5) & u::LCR_WLS_MASK);
    if (s.stop_bits == 2) {
        lcr |= u::LCR_STB;
    }
    switch (s.parity) {
        case Parity::None:
            break;
        case Parity::Odd:
            lcr |= u::LCR_PEN;
            break;
        case Parity::Even:
            lcr |= u::LCR_PEN | u::LCR_EPS;
            break;
        case Parity::Mark:
            lcr |= u::LCR_PEN | u::LCR_STICK;
            break;
        case Parity::Space:
            lcr |= u::LCR_PEN | u::LCR_STICK | u::LCR_EPS;
            break;
    }
    return lcr;
}

// Feeds the transmitter from the ring, or turns its interrupt off when the ring is empty.
void feed_transmitter(Port& p) {
    const std::size_t room = p.fifo ? kFifoDepth : 1;
    std::size_t written = 0;
    while (written < room && p.tx.count > 0) {
        outb(reg(p, Reg::RBR_THR), static_cast<uint8_t>(p.tx.take()));
        ++written;
    }
    if (written == 0) {
        p.transmitting = false;
        set_ier(p, static_cast<uint8_t>(p.ier & ~u::IER_ETBEI));
    }
}

void receive_all(int number, Port& p) {
    while ((inb(reg(p, Reg::LSR)) & u::LSR_DR) != 0) {
        const uint8_t byte = inb(reg(p, Reg::RBR_THR));
        (void)p.rx.put(byte);
        if (p.handler != nullptr) {
            p.handler(number, byte);
        }
    }
}

// Serves every condition the UART of one port reports.
void serve(int number, Port& p) {
    for (int i = 0; i < kConditionsPerInterrupt; ++i) {
        const uint8_t iir = inb(reg(p, Reg::IIR_FCR));
        if ((iir & u::IIR_NO_INT) != 0) {
            return;
        }
        switch (iir & u::IIR_ID_MASK) {
            case u::IIR_RLSI:
                (void)inb(reg(p, Reg::LSR));
                break;
            case u::IIR_RDI:
            case u::IIR_CTI:
                receive_all(number, p);
                break;
            case u::IIR_THRI:
                feed_transmitter(p);
                break;
            default:  // modem status
                (void)inb(reg(p, Reg::MSR));
                break;
        }
    }
}

// The interrupt routine of one IRQ: every installed port on it is served, then the 8259 hears
// the end of the interrupt.
template <int Irq>
void interrupt_routine() {
    for (int n = 0; n < kPortCount; ++n) {
        Port& p = at(n);
        if (p.installed && p.irq == Irq) {
            serve(n, p);
        }
    }
    outb(kPicCommand, kEndOfInterrupt);
}

template <std::size_t... Irq>
constexpr std::array<InterruptHandler, kIrqCount> make_routines(std::index_sequence<Irq...>) {
    return {&interrupt_routine<static_cast<int>(Irq)>...};
}
constexpr std::array<InterruptHandler, kIrqCount> kRoutines =
    make_routines(std::make_index_sequence<kIrqCount>{});

// Whether something answers at the base address: an absent UART reads FFh everywhere, and the
// interrupt enable register keeps what is written to its low four bits.
bool uart_answers(const Port& p) {
    if (inb(reg(p, Reg::LSR)) == 0xFF && inb(reg(p, Reg::IIR_FCR)) == 0xFF) {
        return false;
    }
    outb(reg(p, Reg::IER), 0x0F);
    const bool kept = (inb(reg(p, Reg::IER)) & 0x0F) == 0x0F;
    outb(reg(p, Reg::IER), 0x00);
    return kept && (inb(reg(p, Reg::IER)) & 0x0F) == 0;
}

bool transmitter_empties(const Port& p) {
    for (int i = 0; i < kTransmitterPolls; ++i) {
        if ((inb(reg(p, Reg::LSR)) & u::LSR_THRE) != 0) {
            return true;
        }
    }
    return false;
}

// A 16550A's FIFO goes on; an older UART keeps one byte each way.
bool fifo_on(const Port& p) {
    outb(reg(p, Reg::IIR_FCR), kFifoOn);
    if ((inb(reg(p, Reg::IIR_FCR)) & u::IIR_FIFOS_ENABLED) == u::IIR_FIFOS_ENABLED) {
        return true;
    }
    outb(reg(p, Reg::IIR_FCR), 0x00);
    return false;
}

void set_mcr_bit(int number, uint8_t bit, bool on) {
    if (!installed(number)) {
        return;
    }
    const Port& p = at(number);
    const uint8_t mcr = inb(reg(p, Reg::MCR));
    outb(reg(p, Reg::MCR), on ? static_cast<uint8_t>(mcr | bit) : static_cast<uint8_t>(mcr & ~bit));
}

}  // namespace

bool installed(int number) {
    return valid(number) && at(number).installed;
}

bool install(int number, uint16_t base, int irq, uint8_t vector) {
    if (!valid(number) || at(number).installed || irq < 0 || irq >= kIrqCount ||
        vector != kFirstVector + irq) {
        return false;
    }
    Port& p = at(number);
    Line& line = lib().lines[static_cast<std::size_t>(irq)];
    // The port's device is held while the port is installed.
    (void)open_serial_port(base);

    p = Port{};
    p.base = base;
    p.irq = irq;
    p.saved.lcr = inb(reg(p, Reg::LCR));
    p.saved.mcr = inb(reg(p, Reg::MCR));
    outb(reg(p, Reg::LCR), static_cast<uint8_t>(p.saved.lcr | u::LCR_DLAB));
    p.saved.dll = inb(reg(p, u::DLL));
    p.saved.dlm = inb(reg(p, u::DLM));
    outb(reg(p, Reg::LCR), static_cast<uint8_t>(p.saved.lcr & ~u::LCR_DLAB));
    p.saved.ier = inb(reg(p, Reg::IER));

    p.status = kStatusClean;
    if (!uart_answers(p)) {
        p.status |= kStatusNoUart;
    } else if (!transmitter_empties(p)) {
        p.status |= kStatusTransmitterStuck;
    }
    p.installed = true;

    if (line.users++ == 0) {
        line.vector = get_vector(vector);
        const InterruptState flags = save_and_disable();
        line.was_masked = (inb(kPicMask) & (1u << irq)) != 0;
        restore_interrupts(flags);
        set_vector(vector, kRoutines[static_cast<std::size_t>(irq)]);
    }
    if (p.status != kStatusClean) {
        return true;  // the caller reads the status and removes the port
    }

    p.fifo = fifo_on(p);
    outb(reg(p, Reg::MCR), u::MCR_OUT2);  // OUT2 lets the UART's interrupt reach the 8259
    // Whatever was pending is cleared.
    (void)inb(reg(p, Reg::LSR));
    (void)inb(reg(p, Reg::MSR));
    (void)inb(reg(p, Reg::RBR_THR));
    (void)inb(reg(p, Reg::IIR_FCR));
    set_ier(p, u::IER_ERBFI);

    const InterruptState flags = save_and_disable();
    outb(kPicMask, static_cast<uint8_t>(inb(kPicMask) & ~(1u << irq)));
    restore_interrupts(flags);
    return true;
}

int status(int number) {
    return installed(number) ? at(number).status : kStatusNotInstalled;
}

void remove(int number) {
    if (!installed(number)) {
        return;
    }
    Port& p = at(number);
    Line& line = lib().lines[static_cast<std::size_t>(p.irq)];
    if ((p.status & kStatusNoUart) == 0) {
        set_ier(p, 0);
        if (p.fifo) {
            outb(reg(p, Reg::IIR_FCR), 0x00);  // the FIFO off, as the BIOS leaves it
        }
        outb(reg(p, Reg::LCR), static_cast<uint8_t>(p.saved.lcr | u::LCR_DLAB));
        outb(reg(p, u::DLL), p.saved.dll);
        outb(reg(p, u::DLM), p.saved.dlm);
        outb(reg(p, Reg::LCR), p.saved.lcr);
        outb(reg(p, Reg::MCR), p.saved.mcr);
        outb(reg(p, Reg::IER), p.saved.ier);
    }
    const int irq = p.irq;
    close_serial_port(p.base);
    p = Port{};
    if (--line.users == 0) {
        const InterruptState flags = save_and_disable();
        const uint8_t mask = inb(kPicMask);
        const auto bit = static_cast<uint8_t>(1u << irq);
        outb(kPicMask, line.was_masked ? static_cast<uint8_t>(mask | bit)
                                       : static_cast<uint8_t>(mask & ~bit));
        restore_interrupts(flags);
        set_vector(static_cast<uint8_t>(kFirstVector + irq), line.vector);
        line = Line{};
    }
}

bool set_line(int number, const LineSettings& s) {
    if (!installed(number) || s.data_bits < 5 || s.data_bits > 8 || s.stop_bits < 1 ||
        s.stop_bits > 2) {
        return false;
    }
    const uint16_t divisor = divisor_of(s.baud);
    if (divisor == 0) {
        return false;
    }
    const Port& p = at(number);
    const uint8_t lcr = lcr_of(s);
    outb(reg(p, Reg::LCR), static_cast<uint8_t>(lcr | u::LCR_DLAB));
    outb(reg(p, u::DLL), static_cast<uint8_t>(divisor));
    outb(reg(p, u::DLM), static_cast<uint8_t>(divisor >> 8));
    outb(reg(p, Reg::LCR), lcr);
    outb(reg(p, Reg::MCR), u::MCR_OUT2);
    return true;
}

void set_receive_buffer(int number, uint8_t* buffer, std::size_t size) {
    if (installed(number)) {
        at(number).rx.give(buffer, size);
    }
}

void set_transmit_buffer(int number, uint8_t* buffer, std::size_t size) {
    if (installed(number)) {
        at(number).tx.give(buffer, size);
    }
}

void set_receive_handler(int number, ReceiveHandler handler) {
    if (installed(number)) {
        at(number).handler = handler;
    }
}

bool queue_byte(int number, uint8_t byte) {
    if (!installed(number)) {
        return false;
    }
    Port& p = at(number);
    if (!p.tx.put(byte)) {
        return false;
    }
    if (!p.transmitting && p.status == kStatusClean) {
        // Enabling the interrupt while the holding register is empty requests it at once.
        p.transmitting = true;
        set_ier(p, static_cast<uint8_t>(p.ier | u::IER_ETBEI));
    }
    return true;
}

void write_direct(int number, uint8_t byte) {
    if (!installed(number)) {
        return;
    }
    const Port& p = at(number);
    const InterruptState flags = save_and_disable();
    while ((inb(reg(p, Reg::LSR)) & u::LSR_THRE) == 0) {
    }
    outb(reg(p, Reg::RBR_THR), byte);
    restore_interrupts(flags);
}

int read_byte(int number) {
    return installed(number) ? at(number).rx.take() : -1;
}

std::size_t receive_count(int number) {
    return installed(number) ? at(number).rx.count : 0;
}

std::size_t transmit_count(int number) {
    return installed(number) ? at(number).tx.count : 0;
}

std::size_t transmit_room(int number) {
    if (!installed(number)) {
        return 0;
    }
    const Ring& r = at(number).tx;
    return r.size - r.count;
}

void flush_receive(int number) {
    if (installed(number)) {
        at(number).rx.clear();
    }
}

void flush_transmit(int number) {
    if (installed(number)) {
        at(number).tx.clear();
    }
}

void drain(int number) {
    if (!installed(number)) {
        return;
    }
    Port& p = at(number);
    // The ring empties from the transmitter's interrupt (reading the line status is an interrupt
    // point); with interrupts disabled the caller's wait feeds the transmitter itself.
    // Once a look has found the wait not over, only the transmitter's own events (a byte has
    // left it) and the clock move it on.
    std::optional<WaitHint> hint;
    while (p.tx.count > 0 && p.status == kStatusClean) {
        const bool empty = (inb(reg(p, Reg::LSR)) & u::LSR_THRE) != 0;
        if (empty && !interrupts_enabled()) {
            outb(reg(p, Reg::RBR_THR), static_cast<uint8_t>(p.tx.take()));
        } else if (!hint) {
            hint.emplace(no_deadline());
        }
    }
    hint.reset();
    const uint32_t start = ticks();
    while ((inb(reg(p, Reg::LSR)) & u::LSR_TEMT) == 0) {
        const uint32_t now = ticks();
        if (now < start || now - start > kShiftRegisterTicks) {
            return;
        }
        if (!hint) {
            hint.emplace(tick_deadline(kShiftRegisterTicks + 1 - (now - start)));
        }
    }
}

void set_dtr(int number, bool on) {
    set_mcr_bit(number, u::MCR_DTR, on);
}

void set_rts(int number, bool on) {
    set_mcr_bit(number, u::MCR_RTS, on);
}

uint8_t modem_control(int number) {
    return installed(number) ? inb(reg(at(number), Reg::MCR)) : 0;
}

void set_modem_control(int number, uint8_t value) {
    if (installed(number)) {
        outb(reg(at(number), Reg::MCR), value);
    }
}

uint32_t ticks() {
    return peekl(kBiosDataSegment, kBiosTicks);
}

void reset() {
    lib() = Library{};
}

}  // namespace platform::serial
