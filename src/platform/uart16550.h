#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/host/serial_line.h"
#include "platform/machine.h"

namespace platform {

// A 16550A UART behind one of the PC's COM ports, register by register, in front of a host
// serial line. The model only asks the line: the line rate and framing follow LCR and the divisor
// latch, DTR and RTS follow MCR, MSR shows the line's inputs. Received bytes are taken from the
// line one at a time, when the receive buffer register (or, with the FIFO on, the FIFO) has room,
// so a slow reader never loses a byte here: the line keeps it. THRE and TEMT follow the line's
// transmitter, so transmission runs at line speed. The interrupt request reaches the 8259 only
// while MCR OUT2 is set, as on a PC.
class Uart16550 final : public PortDevice {
public:
    // The UART clock divided by 16: the divisor 1 rate of a standard port. MCR OUT1 selects the
    // interface's fast clock: 400000 at divisor 1 (the service bus's 100000, 200000 and 400000
    // baud), or 406000 on the special fast card.
    static constexpr uint32_t kClockBase = 115200;
    static constexpr uint32_t kFastClockBase = 400000;
    static constexpr uint32_t kFastCardClockBase = 406000;
    static constexpr std::size_t kFifoSize = 16;

    // The standard base port and IRQ of COM1..COM4.
    [[nodiscard]] static uint16_t base_of(int com);
    [[nodiscard]] static int irq_of(int com);

    Uart16550(Machine& machine, int com, SerialLine& line);
    ~Uart16550() override;
    Uart16550(const Uart16550&) = delete;
    Uart16550& operator=(const Uart16550&) = delete;

    uint8_t read(uint16_t port) override;
    void write(uint16_t port, uint8_t value) override;
    // Moves bytes between the registers and the line and recomputes the interrupt: work when a
    // byte moved or while an interrupt is being requested, in flight while a byte is on its way
    // out. A point that does not come before an access to this UART's own ports sets the line to
    // a changed rate or framing.
    Activity poll(bool before_access) override;
    // While the PC only polls: when the transmitter, the receiver's pace or the FIFO time-out
    // next changes what the registers show, and the line's descriptor while the receiver takes
    // a byte now.
    [[nodiscard]] std::optional<uint64_t> next_event_ns() override;
    [[nodiscard]] int wait_descriptor() override;

    // The machine's choice of clock changed (the fast card is installed or not).
    void clock_changed();
    // The line's device has just been opened: it takes the modem outputs the registers select
    // at once, the rate and framing once the program sets them, and its modem inputs show from
    // here on.
    void line_opened();

    [[nodiscard]] int com() const { return m_com; }
    [[nodiscard]] uint16_t base() const { return m_base; }
    [[nodiscard]] int irq() const { return m_irq; }
    [[nodiscard]] SerialLine& line() { return m_line; }

private:
    struct RxEntry {
        uint8_t value;
        uint8_t errors;  // LSR_PE, LSR_FE
    };

    [[nodiscard]] uint64_t now() const { return m_machine.host().now_ns(); }
    [[nodiscard]] bool fifo_enabled() const;
    [[nodiscard]] bool loopback() const;
    [[nodiscard]] std::size_t rx_capacity() const { return fifo_enabled() ? kFifoSize : 1; }
    [[nodiscard]] std::size_t rx_trigger() const;
    [[nodiscard]] uint32_t clock_base() const;
    [[nodiscard]] std::optional<LineConfig> wanted_config() const;
    [[nodiscard]] uint64_t byte_time_ns() const;
    [[nodiscard]] bool transmitter_empty();
    [[nodiscard]] bool rx_timeout() const;

    uint8_t read_rbr();
    uint8_t read_iir();
    uint8_t read_lsr();
    uint8_t read_msr();
    void write_thr(uint8_t value);
    void write_ier(uint8_t value);
    void write_fcr(uint8_t value);
    void write_mcr(uint8_t value);

    [[nodiscard]] uint8_t compute_iir() const;
    // The one place that decides the interrupt request and drives the IRQ line.
    void update_interrupts();
    // A write changed what LCR or the divisor select: the host line follows once the program has
    // finished the change (when DLAB clears, before the next byte is sent or taken, or when the
    // program turns to anything but this UART), so that a device is set once per change and not
    // at every step of it. A new clock select (MCR OUT1) is taken at once.
    void note_config_change(const std::optional<LineConfig>& before);
    void settle_line_config();
    // Sets the host line to the rate and framing of LCR, divisor and clock (not while DLAB is
    // set: the divisor is being written).
    void apply_line_config();
    void apply_modem_outputs();
    void refresh_modem_status();
    // Hands what the line takes to it; a byte moved is noted for the next poll.
    void pump_transmit();
    bool pull_receive();
    void latch_top_errors();

    Machine& m_machine;
    int m_com;
    uint16_t m_base;
    int m_irq;
    SerialLine& m_line;
    bool m_modem_lines;

    // Registers. A BIOS leaves its ports at 9600 baud, 8N1.
    uint8_t m_ier = 0;
    uint8_t m_lcr = 0x03;
    uint8_t m_mcr = 0;
    uint8_t m_scr = 0;
    uint8_t m_fcr = 0;
    uint16_t m_divisor = 12;
    uint8_t m_msr = 0;         // inputs in bits 4..7, deltas in 0..3
    uint8_t m_lsr_errors = 0;  // OE, PE, FE, BI since LSR was last read
    uint8_t m_rbr = 0;         // what a read of an empty receive buffer returns
    bool m_thre_interrupt = false;

    std::deque<RxEntry> m_rx;   // receive buffer register, or the receive FIFO
    std::deque<uint8_t> m_tx;   // transmit holding register, or the transmit FIFO
    uint64_t m_rx_next_ns = 0;  // the earliest time the next byte may arrive
    uint64_t m_rx_activity_ns = 0;
    uint64_t m_tx_handed_ns = 0;  // when the line took the last byte
    bool m_sent_since_poll = false;

    // Loopback: the transmitter feeds the receiver through the shift register.
    struct LoopByte {
        uint64_t at_ns;
        uint8_t value;
    };
    std::deque<LoopByte> m_loop;
    uint64_t m_loop_tx_free_ns = 0;

    bool m_config_changed = false;        // a change the line has not followed yet
    std::optional<LineConfig> m_applied;  // what the line was last set to
    std::optional<LineConfig> m_refused;  // the last setting the line refused (reported once)
    bool m_line_dtr = false;
    bool m_line_rts = false;
    bool m_irq_level = false;
};

}  // namespace platform
