#include "link/uart.h"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/pc.h"
#include "platform/uart_registers.h"

namespace torv {
namespace {

using platform::inb;
using platform::outb;
using platform::uart::port;
using platform::uart::Reg;
namespace u = platform::uart;

constexpr int kPortCount = 4;

// The 8259 interrupt controller.
constexpr uint16_t kPicCommand = 0x20;
constexpr uint16_t kPicMask = 0x21;
constexpr uint8_t kEndOfInterrupt = 0x20;

// The BIOS COM base-address table: four words at 0040:0000.
constexpr uint16_t kBiosDataSegment = 0x40;
constexpr uint16_t kBiosComTable = 0x00;

// One ring per interrupt line, 2048 bytes each; one slot stays free, so a ring holds 2047 bytes.
constexpr uint16_t kRingSize = 2048;
constexpr uint16_t kRingLast = kRingSize - 1;

// The fixed constants of each port index.
struct PortConstants {
    uint16_t base;
    uint8_t irq;
    uint8_t vector;
    uint8_t enable_mask;  // ANDed into the 8259 mask: clears this port's IRQ bit
    int ring;
};
constexpr std::array<PortConstants, kPortCount> kPorts = {{
    {0x3F8, 4, 0x0C, 0xEF, 0},
    {0x2F8, 3, 0x0B, 0xF7, 1},
    {0x3E8, 4, 0x0C, 0xEF, 0},
    {0x2E8, 3, 0x0B, 0xF7, 1},
}};

// LCR values of the framing codes of uart_open.
constexpr uint8_t kLcr8N1 = u::LCR_WLS_MASK;                              // 03h
constexpr uint8_t kLcr8E1 = u::LCR_WLS_MASK | u::LCR_PEN | u::LCR_EPS;    // 1Bh
constexpr uint8_t kLcr8O1 = u::LCR_WLS_MASK | u::LCR_PEN;                 // 0Bh
constexpr uint8_t kLcr8M1 = u::LCR_WLS_MASK | u::LCR_PEN | u::LCR_STICK;  // 2Bh
constexpr uint8_t kLcr8S1 = kLcr8M1 | u::LCR_EPS;                         // 3Bh
static_assert(kLcr8N1 == 0x03 && kLcr8E1 == 0x1B && kLcr8O1 == 0x0B && kLcr8M1 == 0x2B &&
              kLcr8S1 == 0x3B);

// MCR after uart_open: OUT2 lets the UART's interrupt reach the 8259; DTR and RTS off.
constexpr uint8_t kMcrOpen = u::MCR_OUT2;                    // 08h
constexpr uint8_t kMcrOpenOut1 = u::MCR_OUT2 | u::MCR_OUT1;  // 0Ch

// The type detection's verdicts.
enum class UartType : int {
    Unidentified = 0,
    Uart8250 = 1,  // no scratch register
    Uart16450 = 2,
    Uart16550 = 3,  // FIFO unusable
    Uart16550A = 4,
};
constexpr uint8_t kScratchPattern1 = 0x55;
constexpr uint8_t kScratchPattern2 = 0xAA;
constexpr int kFifoDrainBytes = 16;

// The pending flag and the identification bits of an 8250's IIR: 04h is received data.
constexpr uint8_t kIirSourceMask = 0x07;

// The trace cable loops RTS back to CTS; the boot box does not.
constexpr int32_t kLineTestSeconds = 1;

struct Ring {
    uint16_t head = 0;      // written only by the interrupt routine
    uint16_t tail = 0;      // written only by the readers
    uint16_t overflow = 0;  // written only by the interrupt routine
};

// What uart_open saved for uart_close to put back.
struct SavedPort {
    uint8_t lcr = 0;
    uint8_t mcr = 0;
    uint8_t divisor_low = 0;
    uint8_t divisor_high = 0;
    uint8_t ier = 0;
    uint8_t pic_mask = 0;
    platform::InterruptHandler vector = nullptr;
};

struct UartState {
    // Both rings in one block, ring 0 first.
    std::array<uint8_t, 2 * kRingSize> storage{};
    std::array<Ring, 2> rings{};
    std::array<SavedPort, kPortCount> saved{};
    std::array<uint16_t, kPortCount> open{};
    // Whether the port's device was there for the program when it opened the port.
    std::array<uint8_t, kPortCount> held{};
    // Bytes received with a parity or framing error, by port index; written only by the
    // interrupt routine.
    std::array<uint32_t, kPortCount> line_errors{};
};

UartState& state() {
    static UartState s;
    return s;
}

bool valid_index(int index) {
    return index >= 0 && index < kPortCount;
}

uint16_t reg(int index, Reg r) {
    return port(kPorts[static_cast<std::size_t>(index)].base, r);
}

Ring& ring_of(int index) {
    return state().rings[static_cast<std::size_t>(kPorts[static_cast<std::size_t>(index)].ring)];
}

uint8_t* ring_storage(int index) {
    return state().storage.data() + kPorts[static_cast<std::size_t>(index)].ring * kRingSize;
}

void set_dlab(int index) {
    outb(reg(index, Reg::LCR), static_cast<uint8_t>(inb(reg(index, Reg::LCR)) | u::LCR_DLAB));
}

void clear_dlab(int index) {
    outb(reg(index, Reg::LCR), static_cast<uint8_t>(inb(reg(index, Reg::LCR)) & ~u::LCR_DLAB));
}

void set_mcr_bit(int index, uint8_t bit, bool on) {
    const uint8_t mcr = inb(reg(index, Reg::MCR));
    outb(reg(index, Reg::MCR),
         on ? static_cast<uint8_t>(mcr | bit) : static_cast<uint8_t>(mcr & ~bit));
}

uint8_t framing_lcr(int framing) {
    switch (framing) {
        case kFraming8E1:
            return kLcr8E1;
        case kFraming8O1:
            return kLcr8O1;
        case kFraming8M1:
            return kLcr8M1;
        case kFraming8S1:
            return kLcr8S1;
        default:
            return kLcr8N1;  // 0 and any unknown code
    }
}

// Takes the oldest byte of a ring that holds one.
int take_byte(int index) {
    Ring& ring = ring_of(index);
    const uint8_t byte = ring_storage(index)[ring.tail];
    ring.tail = ring.tail == kRingLast ? 0 : static_cast<uint16_t>(ring.tail + 1);
    return byte;
}

[[nodiscard]] int32_t whole_seconds() {
    return static_cast<int32_t>(platform::clock_ms() / 1000);
}

// The received-data interrupt of one port index: its own IRQ stays masked while it works, so it
// never nests on its own line.
template <int Index>
void uart_interrupt() {
    constexpr PortConstants p = kPorts[Index];
    platform::disable_interrupts();
    outb(kPicMask, static_cast<uint8_t>(inb(kPicMask) | static_cast<uint8_t>(~p.enable_mask)));
    platform::enable_interrupts();

    const uint8_t iir = inb(port(p.base, Reg::IIR_FCR));
    // The line status holds the errors of the byte about to be read; reading it clears them.
    const uint8_t lsr = inb(port(p.base, Reg::LSR));
    const uint8_t byte = inb(port(p.base, Reg::RBR_THR));  // always read: it clears the request
    if ((lsr & (u::LSR_PE | u::LSR_FE)) != 0) {
        ++state().line_errors[Index];
    }
    if ((iir & kIirSourceMask) == u::IIR_RDI) {
        Ring& ring = state().rings[p.ring];
        uint8_t* storage = state().storage.data() + p.ring * kRingSize;
        if (ring.head == kRingLast) {
            if (ring.tail == 0) {
                ++ring.overflow;
            } else {
                storage[kRingLast] = byte;
                ring.head = 0;
            }
        } else if (ring.head + 1 == ring.tail) {
            ++ring.overflow;
        } else {
            storage[ring.head] = byte;
            ++ring.head;
        }
    }

    platform::disable_interrupts();
    outb(kPicCommand, kEndOfInterrupt);
    outb(kPicMask, static_cast<uint8_t>(inb(kPicMask) & p.enable_mask));
    platform::enable_interrupts();
}

// The four entry points, kept beside the saved vectors.
constexpr std::array<platform::InterruptHandler, kPortCount> kInterruptRoutines = {
    &uart_interrupt<0>, &uart_interrupt<1>, &uart_interrupt<2>, &uart_interrupt<3>};

UartType detect_uart_type(int index) {
    const uint16_t scratch = reg(index, Reg::SCR);
    const uint8_t saved_scratch = inb(scratch);
    outb(scratch, kScratchPattern1);
    const bool first = inb(scratch) == kScratchPattern1;
    outb(scratch, kScratchPattern2);
    const bool second = inb(scratch) == kScratchPattern2;
    if (!first || !second) {
        return UartType::Uart8250;
    }
    outb(scratch, saved_scratch);

    const uint16_t fifo = reg(index, Reg::IIR_FCR);
    outb(fifo, 0x00);
    if ((inb(fifo) & u::IIR_FIFOS_ENABLED) != 0) {
        return UartType::Unidentified;
    }
    outb(fifo, u::FCR_ENABLE);  // the FIFO stays enabled from here on
    const uint8_t iir = inb(fifo);
    if ((iir & u::IIR_FIFO_BIT6) == 0) {
        return UartType::Uart16450;
    }
    if ((iir & u::IIR_FIFO_BIT7) == 0) {
        return UartType::Uart16550;
    }
    return UartType::Uart16550A;
}

// One interrupt per received byte: the 16550A's FIFO goes off, and what it held is dropped.
void fifo_off_and_drain(int index) {
    const uint16_t fifo = reg(index, Reg::IIR_FCR);
    outb(fifo, u::FCR_ENABLE);
    if ((inb(fifo) & u::IIR_FIFOS_ENABLED) != u::IIR_FIFOS_ENABLED) {
        return;
    }
    outb(fifo, 0x00);
    for (int i = 0; i < kFifoDrainBytes; ++i) {
        if ((inb(reg(index, Reg::LSR)) & u::LSR_DR) == 0) {
            return;
        }
        (void)inb(reg(index, Reg::RBR_THR));
    }
}

}  // namespace

int com_index(int com_number) {
    return com_number >= 1 && com_number <= 4 ? com_number - 1 : com_number;
}

int com_pair_invalid(int phone_com, int trace_com, int trace_mode) {
    constexpr int kSerialTrace = 2;
    const bool serial = trace_mode == kSerialTrace;
    if (serial && phone_com == trace_com) {
        return 1;
    }
    if (phone_com == 0 || trace_com == 0) {
        return 1;
    }
    if (phone_com >= 5 || trace_com > 4) {
        return 1;
    }
    // Ports on one interrupt line share a ring.
    if ((phone_com == 1 && trace_com == 3) || (phone_com == 3 && trace_com == 1) ||
        (phone_com == 2 && trace_com == 4)) {
        return 1;
    }
    if (serial && phone_com == 4 && trace_com == 2) {
        return 1;
    }
    return 0;
}

int uart_port_present(int index) {
    if (!valid_index(index)) {
        return 0;
    }
    const uint16_t base = kPorts[static_cast<std::size_t>(index)].base;
    for (uint16_t entry = 0; entry < 4; ++entry) {
        if (platform::peekw(kBiosDataSegment, static_cast<uint16_t>(kBiosComTable + 2 * entry)) ==
            base) {
            return 1;
        }
    }
    return 0;
}

void uart_open(int index, uint8_t divisor, int framing, int out1) {
    if (!valid_index(index)) {
        return;
    }
    UartState& s = state();
    const PortConstants& p = kPorts[static_cast<std::size_t>(index)];
    SavedPort& saved = s.saved[static_cast<std::size_t>(index)];
    // The port's device is held from here until the port is closed.
    if (s.open[static_cast<std::size_t>(index)] == 0) {
        s.held[static_cast<std::size_t>(index)] = platform::open_serial_port(p.base) ? 1 : 0;
    }

    saved.lcr = inb(reg(index, Reg::LCR));
    saved.mcr = inb(reg(index, Reg::MCR));
    set_dlab(index);
    saved.divisor_low = inb(reg(index, u::DLL));
    saved.divisor_high = inb(reg(index, u::DLM));
    clear_dlab(index);
    saved.ier = inb(reg(index, Reg::IER));
    {
        const platform::InterruptState flags = platform::save_and_disable();
        saved.pic_mask = inb(kPicMask);
        platform::restore_interrupts(flags);
    }

    saved.vector = platform::get_vector(p.vector);
    platform::set_vector(p.vector, kInterruptRoutines[static_cast<std::size_t>(index)]);

    if (detect_uart_type(index) == UartType::Uart16550A) {
        fifo_off_and_drain(index);
    }

    outb(reg(index, Reg::LCR), framing_lcr(framing));

    set_dlab(index);
    outb(reg(index, u::DLM), 0);
    set_dlab(index);
    outb(reg(index, u::DLL), divisor);
    clear_dlab(index);

    (void)inb(reg(index, Reg::MSR));
    outb(reg(index, Reg::MCR), out1 == 1 ? kMcrOpenOut1 : kMcrOpen);

    // Clear whatever is pending.
    clear_dlab(index);
    (void)inb(reg(index, Reg::RBR_THR));
    (void)inb(reg(index, Reg::LSR));
    (void)inb(reg(index, Reg::IIR_FCR));
    (void)inb(reg(index, Reg::MSR));

    outb(reg(index, Reg::IER), u::IER_ERBFI);

    s.rings[static_cast<std::size_t>(p.ring)] = Ring{};

    platform::disable_interrupts();
    outb(kPicMask, static_cast<uint8_t>(inb(kPicMask) & p.enable_mask));
    platform::enable_interrupts();

    s.open[static_cast<std::size_t>(index)] = 1;
}

int uart_port_held(int index) {
    return valid_index(index) && state().open[static_cast<std::size_t>(index)] != 0 &&
                   state().held[static_cast<std::size_t>(index)] != 0
               ? 1
               : 0;
}

void uart_close(int index) {
    if (!valid_index(index)) {
        return;
    }
    UartState& s = state();
    const PortConstants& p = kPorts[static_cast<std::size_t>(index)];
    const SavedPort& saved = s.saved[static_cast<std::size_t>(index)];

    platform::disable_interrupts();
    outb(kPicMask, saved.pic_mask);
    platform::enable_interrupts();

    clear_dlab(index);
    outb(reg(index, Reg::IER), saved.ier);
    set_dlab(index);
    outb(reg(index, u::DLL), saved.divisor_low);
    outb(reg(index, u::DLM), saved.divisor_high);
    outb(reg(index, Reg::LCR), saved.lcr);
    outb(reg(index, Reg::MCR), saved.mcr);

    platform::set_vector(p.vector, saved.vector);
    if (s.open[static_cast<std::size_t>(index)] != 0) {
        platform::close_serial_port(p.base);
    }
    s.open[static_cast<std::size_t>(index)] = 0;
}

void uart_set_divisor(int index, uint8_t divisor) {
    if (!valid_index(index)) {
        return;
    }
    set_dlab(index);
    outb(reg(index, u::DLM), 0);
    set_dlab(index);
    outb(reg(index, u::DLL), divisor);
    clear_dlab(index);
}

void uart_set_out1(int index, int on) {
    if (valid_index(index)) {
        set_mcr_bit(index, u::MCR_OUT1, on == 1);
    }
}

void uart_set_dtr(int index, int on) {
    if (valid_index(index)) {
        set_mcr_bit(index, u::MCR_DTR, on != 0);
    }
}

void uart_set_rts(int index, int on) {
    if (valid_index(index)) {
        set_mcr_bit(index, u::MCR_RTS, on != 0);
    }
}

void uart_put_byte(int index, uint8_t byte) {
    if (!valid_index(index)) {
        return;
    }
    // Only an empty holding register takes the byte; a byte written before would replace the
    // one still waiting there.
    if ((inb(reg(index, Reg::LSR)) & u::LSR_THRE) == 0) {
        // Until the transmitter takes the byte before, only the UART itself changes anything.
        const platform::WaitHint hint(platform::no_deadline());
        while ((inb(reg(index, Reg::LSR)) & u::LSR_THRE) == 0) {
        }
    }
    outb(reg(index, Reg::RBR_THR), byte);
}

uint32_t uart_line_errors(int index) {
    return valid_index(index) ? state().line_errors[static_cast<std::size_t>(index)] : 0;
}

int uart_get_byte(int index) {
    if (!valid_index(index)) {
        return -1;
    }
    const Ring& ring = ring_of(index);
    if (ring.overflow != 0) {
        return -2;
    }
    if (ring.head == ring.tail) {
        return -1;
    }
    return take_byte(index);
}

namespace {

// Waits for a byte until `over()` says the wait has ended (tested before each look at the
// ring, so that a byte in by then is still taken); the clock may jump to `deadline_ms`.
template <typename Over>
int wait_for_byte(int index, uint32_t deadline_ms, Over over) {
    const Ring& ring = ring_of(index);
    if (ring.overflow != 0) {
        return -2;
    }
    // Once the ring has been seen empty, only a received byte or the clock ends the wait.
    std::optional<platform::WaitHint> hint;
    for (;;) {
        const bool ended = over();
        if (ring.head != ring.tail) {
            return take_byte(index);
        }
        if (ended) {
            return -1;
        }
        if (!hint) {
            hint.emplace(platform::clock_deadline(deadline_ms));
        }
    }
}

}  // namespace

int uart_get_byte_wait(int index, int seconds) {
    if (!valid_index(index)) {
        return -1;
    }
    // Whole seconds on both sides: a wait of n seconds lasts between n - 1 and n seconds, and a
    // wait of 0 seconds looks exactly once.
    const int32_t deadline = whole_seconds() + seconds;
    return wait_for_byte(index, static_cast<uint32_t>(deadline) * 1000,
                         [deadline] { return whole_seconds() >= deadline; });
}

int uart_get_byte_within(int index, int seconds) {
    if (!valid_index(index)) {
        return -1;
    }
    const uint32_t start = platform::clock_ms();
    const uint32_t span = static_cast<uint32_t>(std::max(seconds, 0)) * 1000u;
    return wait_for_byte(index, start + span,
                         [start, span] { return platform::clock_ms() - start >= span; });
}

void uart_flush_input(int index) {
    if (!valid_index(index)) {
        return;
    }
    platform::disable_interrupts();
    Ring& ring = ring_of(index);
    ring.tail = ring.head;
    platform::enable_interrupts();
}

int uart_line_test(int index) {
    if (!valid_index(index)) {
        return 1;
    }
    const uint8_t msr = inb(reg(index, Reg::MSR));
    const uint8_t mcr = inb(reg(index, Reg::MCR));
    outb(reg(index, Reg::MSR), static_cast<uint8_t>(msr & ~u::MSR_CTS));
    uart_set_rts(index, 0);
    uart_set_rts(index, 1);
    const int32_t deadline = whole_seconds() + kLineTestSeconds;
    bool cts_seen = false;
    // Once CTS has been seen low, only CTS or the clock ends the wait.
    std::optional<platform::WaitHint> hint;
    for (;;) {
        if ((inb(reg(index, Reg::MSR)) & u::MSR_CTS) != 0) {
            cts_seen = true;
            break;
        }
        if (whole_seconds() >= deadline) {
            break;
        }
        if (!hint) {
            hint.emplace(platform::watching_modem_lines(
                platform::clock_deadline(static_cast<uint32_t>(deadline) * 1000)));
        }
    }
    hint.reset();  // the wait is over: what follows runs at once
    (void)inb(reg(index, Reg::MSR));
    outb(reg(index, Reg::MCR), mcr);
    outb(reg(index, Reg::MSR), msr);
    return cts_seen ? 0 : 1;
}

int uart_is_open(int index) {
    return valid_index(index) ? state().open[static_cast<std::size_t>(index)] : 0;
}

TracePort uart_trace_port() {
    return {.present = uart_port_present,
            .open =
                [](int index, uint8_t divisor) {
                    uart_open(index, divisor, kFraming8N1, 0);
                    return uart_port_held(index);
                },
            .put_byte = uart_put_byte,
            .close = uart_close};
}

void reset_uart() {
    state() = UartState{};
}

}  // namespace torv
