#include "platform/uart16550.h"

#include <algorithm>
#include <utility>

#include "platform/uart_registers.h"

namespace platform {

using namespace uart;

namespace {

struct ComPort {
    uint16_t base;
    int irq;
};
// COM1..COM4 on a PC.
constexpr ComPort kComPorts[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

// The receive FIFO's interrupt trigger levels by FCR bits 6 and 7.
constexpr std::size_t kTriggerLevels[4] = {1, 4, 8, 14};

// Without received data for this many character times, a FIFO that holds bytes below its
// trigger level raises the character time-out interrupt.
constexpr uint64_t kTimeoutCharacters = 4;

char parity_letter(Parity parity) {
    switch (parity) {
        case Parity::Even:
            return 'E';
        case Parity::Odd:
            return 'O';
        case Parity::Mark:
            return 'M';
        case Parity::Space:
            return 'S';
        default:
            return 'N';
    }
}

}  // namespace

uint16_t Uart16550::base_of(int com) {
    return kComPorts[com - 1].base;
}

int Uart16550::irq_of(int com) {
    return kComPorts[com - 1].irq;
}

Uart16550::Uart16550(Machine& machine, int com, SerialLine& line)
    : m_machine(machine),
      m_com(com),
      m_base(base_of(com)),
      m_irq(irq_of(com)),
      m_line(line),
      m_modem_lines(line.has_modem_lines()) {
    // After reset MCR is 0: DTR and RTS are off. The line follows from the start, so that a line
    // opened with its outputs on (Linux raises DTR when a tty is opened) does not keep them on.
    if (m_modem_lines) {
        m_line.set_dtr(false);
        m_line.set_rts(false);
        refresh_modem_status();
        m_msr &= static_cast<uint8_t>(~MSR_DELTAS);
    }
}

void Uart16550::line_opened() {
    m_modem_lines = m_line.has_modem_lines();
    // As on a port never programmed, the device takes the rate and framing once the program sets
    // them (or sends a byte).
    m_applied.reset();
    m_refused.reset();
    if (m_modem_lines) {
        // A device opened with its outputs on (Linux raises DTR at open) follows MCR at once.
        m_line_dtr = !((m_mcr & MCR_DTR) != 0 && !loopback());
        m_line_rts = !((m_mcr & MCR_RTS) != 0 && !loopback());
        apply_modem_outputs();
        refresh_modem_status();
    }
}

Uart16550::~Uart16550() {
    if (m_irq_level) {
        m_machine.pic().set_line(m_irq, false, static_cast<unsigned>(m_com));
    }
}

bool Uart16550::fifo_enabled() const {
    return (m_fcr & FCR_ENABLE) != 0;
}

bool Uart16550::loopback() const {
    return (m_mcr & MCR_LOOP) != 0;
}

std::size_t Uart16550::rx_trigger() const {
    return fifo_enabled() ? kTriggerLevels[m_fcr >> 6] : 1;
}

uint32_t Uart16550::clock_base() const {
    // In loopback the outputs are held inactive, OUT1 among them.
    const bool out1 = (m_mcr & MCR_OUT1) != 0 && !loopback();
    if (!out1) {
        return kClockBase;
    }
    return m_machine.fast_card() ? kFastCardClockBase : kFastClockBase;
}

std::optional<LineConfig> Uart16550::wanted_config() const {
    if (m_divisor == 0) {
        return std::nullopt;
    }
    LineConfig c;
    c.baud = clock_base() / m_divisor;
    c.data_bits = static_cast<uint8_t>(5 + (m_lcr & LCR_WLS_MASK));
    c.stop_bits = (m_lcr & LCR_STB) != 0 ? 2 : 1;
    if ((m_lcr & LCR_PEN) == 0) {
        c.parity = Parity::None;
    } else if ((m_lcr & LCR_STICK) != 0) {
        // Stick parity: the parity bit is the complement of EPS.
        c.parity = (m_lcr & LCR_EPS) != 0 ? Parity::Space : Parity::Mark;
    } else {
        c.parity = (m_lcr & LCR_EPS) != 0 ? Parity::Even : Parity::Odd;
    }
    if (c.baud == 0) {
        return std::nullopt;
    }
    return c;
}

uint64_t Uart16550::byte_time_ns() const {
    const auto c = wanted_config();
    // A divisor of 0 counts as 65536: a rate of about one baud.
    return c ? c->byte_time_ns() : 10'000'000'000ull;
}

bool Uart16550::transmitter_empty() {
    if (!m_tx.empty()) {
        return false;
    }
    return loopback() ? now() >= m_loop_tx_free_ns : m_line.tx_drained();
}

bool Uart16550::rx_timeout() const {
    return fifo_enabled() && !m_rx.empty() &&
           now() - m_rx_activity_ns >= kTimeoutCharacters * byte_time_ns();
}

uint8_t Uart16550::read(uint16_t port) {
    const bool dlab = (m_lcr & LCR_DLAB) != 0;
    uint8_t value = 0xFF;
    switch (static_cast<Reg>(port - m_base)) {
        case Reg::RBR_THR:
            value = dlab ? static_cast<uint8_t>(m_divisor) : read_rbr();
            break;
        case Reg::IER:
            value = dlab ? static_cast<uint8_t>(m_divisor >> 8) : m_ier;
            break;
        case Reg::IIR_FCR:
            value = read_iir();
            break;
        case Reg::LCR:
            value = m_lcr;
            break;
        case Reg::MCR:
            value = m_mcr;
            break;
        case Reg::LSR:
            value = read_lsr();
            break;
        case Reg::MSR:
            value = read_msr();
            break;
        case Reg::SCR:
            value = m_scr;
            break;
    }
    update_interrupts();
    return value;
}

void Uart16550::write(uint16_t port, uint8_t value) {
    const bool dlab = (m_lcr & LCR_DLAB) != 0;
    switch (static_cast<Reg>(port - m_base)) {
        case Reg::RBR_THR:
            if (dlab) {
                const auto before = wanted_config();
                m_divisor = static_cast<uint16_t>((m_divisor & 0xFF00) | value);
                note_config_change(before);
            } else {
                write_thr(value);
            }
            break;
        case Reg::IER:
            if (dlab) {
                const auto before = wanted_config();
                m_divisor = static_cast<uint16_t>((m_divisor & 0x00FF) | (value << 8));
                note_config_change(before);
            } else {
                write_ier(value);
            }
            break;
        case Reg::IIR_FCR:
            write_fcr(value);
            break;
        case Reg::LCR: {
            const auto before = wanted_config();
            m_lcr = value;
            note_config_change(before);
            if (dlab && (m_lcr & LCR_DLAB) == 0) {
                settle_line_config();  // the divisor is written
            }
            break;
        }
        case Reg::MCR:
            write_mcr(value);
            break;
        case Reg::LSR:  // the factory test register: not for programs
        case Reg::MSR:  // inputs: writing them changes nothing
            break;
        case Reg::SCR:
            m_scr = value;
            break;
    }
    update_interrupts();
}

Activity Uart16550::poll(bool before_access) {
    if (!before_access) {
        settle_line_config();
    }
    // A byte the line took when it was written counts as well (the pump notes its own there).
    pump_transmit();
    const bool sent = std::exchange(m_sent_since_poll, false);
    const bool received = pull_receive();
    if ((m_ier & IER_EDSSI) != 0) {
        refresh_modem_status();
    }
    update_interrupts();
    if (sent || received || m_irq_level) {
        return Activity::Work;
    }
    const bool in_flight = !m_tx.empty() || !m_loop.empty() || (m_applied && !m_line.tx_idle());
    return in_flight ? Activity::InFlight : Activity::Idle;
}

void Uart16550::clock_changed() {
    if (m_applied) {
        apply_line_config();  // a port in use follows at once; another one when it is programmed
    }
}

std::optional<uint64_t> Uart16550::next_event_ns() {
    const uint64_t t = now();
    std::optional<uint64_t> next;
    auto consider = [&](uint64_t at) { next = std::min(next.value_or(at), at); };
    if (loopback()) {
        if (!m_loop.empty()) {
            consider(m_loop.front().at_ns);
        }
        if (!m_tx.empty()) {
            consider(m_loop_tx_free_ns);
        }
    } else if (m_applied && (!m_tx.empty() || !m_line.tx_idle())) {
        // When the line takes the next byte: as it says, or a byte time after the last one (and
        // a byte time from now for a line still busy past that).
        if (const auto wait = m_line.tx_wait_ns()) {
            consider(t + std::max<uint64_t>(*wait, 1));
        } else {
            const uint64_t done = m_tx_handed_ns + byte_time_ns();
            consider(done > t ? done : t + byte_time_ns());
        }
    }
    if (m_rx_next_ns > t && m_rx.size() < rx_capacity()) {
        consider(m_rx_next_ns);  // a byte held back to the line's pace
    }
    if ((m_ier & IER_ERBFI) != 0 && fifo_enabled() && !m_rx.empty() && !rx_timeout()) {
        consider(m_rx_activity_ns + kTimeoutCharacters * byte_time_ns());
    }
    return next;
}

int Uart16550::wait_descriptor() {
    if (loopback() || !m_applied || m_rx.size() >= rx_capacity() || now() < m_rx_next_ns) {
        return -1;  // it would not take a byte now: a readable line must not wake the host
    }
    return m_line.wait_descriptor();
}

uint8_t Uart16550::read_rbr() {
    settle_line_config();
    if (!m_rx.empty()) {
        m_rbr = m_rx.front().value;
        m_rx.pop_front();
        m_rx_activity_ns = now();
        latch_top_errors();
    }
    return m_rbr;
}

uint8_t Uart16550::read_iir() {
    const uint8_t iir = compute_iir();
    if ((iir & IIR_NO_INT) == 0 && (iir & IIR_ID_MASK) == IIR_THRI) {
        m_thre_interrupt = false;  // reading the identification ends this interrupt
    }
    return iir;
}

uint8_t Uart16550::read_lsr() {
    settle_line_config();
    uint8_t value = m_lsr_errors;
    if (!m_rx.empty()) {
        value |= LSR_DR;
    }
    if (m_tx.empty()) {
        value |= LSR_THRE;
    }
    if (transmitter_empty()) {
        value |= LSR_TEMT;
    }
    if (fifo_enabled() &&
        std::any_of(m_rx.begin(), m_rx.end(), [](const RxEntry& e) { return e.errors != 0; })) {
        value |= LSR_RXFE;
    }
    m_lsr_errors = 0;
    return value;
}

uint8_t Uart16550::read_msr() {
    refresh_modem_status();
    const uint8_t value = m_msr;
    m_msr &= static_cast<uint8_t>(~MSR_DELTAS);
    return value;
}

void Uart16550::write_thr(uint8_t value) {
    if ((m_config_changed || !m_applied) && !loopback()) {
        apply_line_config();
    }
    if (fifo_enabled()) {
        if (m_tx.size() < kFifoSize) {
            m_tx.push_back(value);
        }
    } else if (m_tx.empty()) {
        m_tx.push_back(value);
    } else {
        m_tx.back() = value;  // a byte written before THRE overwrites the holding register
    }
    m_thre_interrupt = false;
    pump_transmit();
}

void Uart16550::write_ier(uint8_t value) {
    const bool thre_enabled = (value & IER_ETBEI) != 0 && (m_ier & IER_ETBEI) == 0;
    m_ier = static_cast<uint8_t>(value & IER_MASK);
    if (thre_enabled && m_tx.empty()) {
        m_thre_interrupt = true;  // enabling it with the holding register empty interrupts at once
    }
}

void Uart16550::write_fcr(uint8_t value) {
    const bool enable = (value & FCR_ENABLE) != 0;
    const bool had_tx = !m_tx.empty();
    bool rx_cleared = false;
    if (enable != fifo_enabled()) {
        m_rx.clear();  // switching the FIFOs on or off empties both
        m_tx.clear();
        rx_cleared = true;
    }
    if (enable) {
        if ((value & FCR_CLEAR_RX) != 0) {
            m_rx.clear();
            rx_cleared = true;
        }
        if ((value & FCR_CLEAR_TX) != 0) {
            m_tx.clear();
        }
        m_fcr = static_cast<uint8_t>(value & (FCR_ENABLE | FCR_DMA_MODE | FCR_TRIGGER_MASK));
    } else {
        m_fcr = 0;
    }
    if (rx_cleared && !loopback()) {
        m_line.discard_input();  // what is on its way to the FIFO goes with it
    }
    if (had_tx && m_tx.empty()) {
        m_thre_interrupt = true;
    }
}

void Uart16550::write_mcr(uint8_t value) {
    const auto before = wanted_config();
    const uint8_t old = m_mcr;
    m_mcr = static_cast<uint8_t>(value & MCR_MASK);
    const uint8_t changed = old ^ m_mcr;
    if ((changed & MCR_LOOP) != 0) {
        m_loop.clear();
    }
    if ((changed & (MCR_DTR | MCR_RTS | MCR_LOOP)) != 0) {
        apply_modem_outputs();
    }
    if ((changed & (MCR_OUT1 | MCR_LOOP)) != 0 && wanted_config() != before) {
        apply_line_config();  // the clock select is a change of its own, taken at once
    }
    if (loopback() || (changed & MCR_LOOP) != 0) {
        refresh_modem_status();  // in loopback the outputs are the inputs
    }
}

uint8_t Uart16550::compute_iir() const {
    uint8_t id = IIR_NO_INT;
    if ((m_ier & IER_ELSI) != 0 && (m_lsr_errors & LSR_ERRORS) != 0) {
        id = IIR_RLSI;
    } else if ((m_ier & IER_ERBFI) != 0 && !m_rx.empty() && m_rx.size() >= rx_trigger()) {
        id = IIR_RDI;
    } else if ((m_ier & IER_ERBFI) != 0 && rx_timeout()) {
        id = IIR_CTI;
    } else if ((m_ier & IER_ETBEI) != 0 && m_thre_interrupt) {
        id = IIR_THRI;
    } else if ((m_ier & IER_EDSSI) != 0 && (m_msr & MSR_DELTAS) != 0) {
        id = IIR_MSI;
    }
    return fifo_enabled() ? static_cast<uint8_t>(id | IIR_FIFOS_ENABLED) : id;
}

void Uart16550::update_interrupts() {
    const bool pending = (compute_iir() & IIR_NO_INT) == 0;
    const bool level = pending && (m_mcr & MCR_OUT2) != 0 && !loopback();
    if (level != m_irq_level) {
        m_irq_level = level;
        m_machine.pic().set_line(m_irq, level, static_cast<unsigned>(m_com));
    }
}

void Uart16550::note_config_change(const std::optional<LineConfig>& before) {
    if (wanted_config() != before) {
        m_config_changed = true;
    }
}

void Uart16550::settle_line_config() {
    if (m_config_changed) {
        apply_line_config();
    }
}

void Uart16550::apply_line_config() {
    if ((m_lcr & LCR_DLAB) != 0) {
        return;
    }
    m_config_changed = false;
    const auto wanted = wanted_config();
    if (!wanted || m_applied == wanted) {
        return;
    }
    if (m_line.configure(*wanted)) {
        m_applied = wanted;
        m_refused.reset();
        return;
    }
    if (m_refused != wanted) {
        m_refused = wanted;
        const std::string text = "torv: COM" + std::to_string(m_com) + " (" + m_line.name() +
                                 ") cannot run at " + std::to_string(wanted->baud) + " baud " +
                                 std::to_string(wanted->data_bits) + parity_letter(wanted->parity) +
                                 std::to_string(wanted->stop_bits) + "\n";
        m_machine.host().write(Stream::Err, text);
        m_machine.line_refused(m_com, wanted->baud);
    }
}

void Uart16550::apply_modem_outputs() {
    if (!m_modem_lines) {
        return;  // the line has none: nothing to ask
    }
    const bool dtr = (m_mcr & MCR_DTR) != 0 && !loopback();
    const bool rts = (m_mcr & MCR_RTS) != 0 && !loopback();
    if (dtr != m_line_dtr) {
        m_line.set_dtr(dtr);
        m_line_dtr = dtr;
    }
    if (rts != m_line_rts) {
        m_line.set_rts(rts);
        m_line_rts = rts;
    }
}

void Uart16550::refresh_modem_status() {
    ModemInputs in;
    if (loopback()) {
        in.cts = (m_mcr & MCR_RTS) != 0;
        in.dsr = (m_mcr & MCR_DTR) != 0;
        in.ri = (m_mcr & MCR_OUT1) != 0;
        in.dcd = (m_mcr & MCR_OUT2) != 0;
    } else if (m_modem_lines) {
        in = m_line.modem_inputs();
    }
    const uint8_t bits = static_cast<uint8_t>((in.cts ? MSR_CTS : 0) | (in.dsr ? MSR_DSR : 0) |
                                              (in.ri ? MSR_RI : 0) | (in.dcd ? MSR_DCD : 0));
    const uint8_t old = m_msr;
    const uint8_t flipped = old ^ bits;
    uint8_t delta = old & MSR_DELTAS;
    if ((flipped & MSR_CTS) != 0) {
        delta |= MSR_DCTS;
    }
    if ((flipped & MSR_DSR) != 0) {
        delta |= MSR_DDSR;
    }
    if ((flipped & MSR_DCD) != 0) {
        delta |= MSR_DDCD;
    }
    if ((old & MSR_RI) != 0 && (bits & MSR_RI) == 0) {
        delta |= MSR_TERI;
    }
    m_msr = static_cast<uint8_t>(bits | delta);
}

void Uart16550::pump_transmit() {
    bool moved = false;
    while (!m_tx.empty()) {
        if (loopback()) {
            const uint64_t t = now();
            if (t < m_loop_tx_free_ns) {
                break;
            }
            m_loop_tx_free_ns = t + byte_time_ns();
            m_loop.push_back({m_loop_tx_free_ns, m_tx.front()});
        } else {
            if (!m_line.tx_idle()) {
                break;
            }
            m_line.transmit(m_tx.front());
            m_tx_handed_ns = now();
        }
        m_tx.pop_front();
        moved = true;
    }
    m_sent_since_poll = m_sent_since_poll || moved;
    if (moved && m_tx.empty()) {
        m_thre_interrupt = true;
    }
}

bool Uart16550::pull_receive() {
    if (!loopback() && !m_applied) {
        return false;  // never programmed: the line is not ours to read yet
    }
    const uint64_t t = now();
    bool moved = false;
    while (m_rx.size() < rx_capacity() && t >= m_rx_next_ns) {
        RxEntry entry{};
        if (loopback()) {
            if (m_loop.empty() || m_loop.front().at_ns > t) {
                break;
            }
            entry = {m_loop.front().value, 0};
            m_loop.pop_front();
        } else {
            const auto frame = m_line.receive_frame();
            if (!frame) {
                break;
            }
            entry = {frame->value, static_cast<uint8_t>((frame->parity_error ? LSR_PE : 0) |
                                                        (frame->framing_error ? LSR_FE : 0))};
        }
        const bool was_empty = m_rx.empty();
        m_rx.push_back(entry);
        if (was_empty) {
            latch_top_errors();
        }
        // Bytes arrive no faster than the line carries them, even when the host delivers a
        // burst: at most one byte time apart, without building up credit over idle periods.
        const uint64_t byte_ns = byte_time_ns();
        m_rx_next_ns = std::max(m_rx_next_ns, t > byte_ns ? t - byte_ns : 0) + byte_ns;
        m_rx_activity_ns = t;
        moved = true;
    }
    return moved;
}

void Uart16550::latch_top_errors() {
    if (!m_rx.empty()) {
        m_lsr_errors |= m_rx.front().errors;
    }
}

}  // namespace platform
