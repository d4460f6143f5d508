#pragma once

// The register map of the 8250/16450/16550A UART behind a PC's COM port: offsets from the base
// port and the bits of each register, with the data sheet's names.

#include <cstdint>

namespace platform::uart {

enum class Reg : uint8_t {
    RBR_THR = 0,  // receive buffer (read), transmit holding register (write)
    IER = 1,      // interrupt enable
    IIR_FCR = 2,  // interrupt identification (read), FIFO control (write)
    LCR = 3,      // line control
    MCR = 4,      // modem control
    LSR = 5,      // line status
    MSR = 6,      // modem status
    SCR = 7,      // scratch
};
// With LCR_DLAB set, the first two registers are the divisor latch.
inline constexpr Reg DLL = Reg::RBR_THR;
inline constexpr Reg DLM = Reg::IER;
inline constexpr uint16_t kRegisterCount = 8;

[[nodiscard]] constexpr uint16_t port(uint16_t base, Reg reg) {
    return static_cast<uint16_t>(base + static_cast<uint16_t>(reg));
}

// Interrupt enable register.
inline constexpr uint8_t IER_ERBFI = 0x01;  // received data available
inline constexpr uint8_t IER_ETBEI = 0x02;  // transmit holding register empty
inline constexpr uint8_t IER_ELSI = 0x04;   // receiver line status
inline constexpr uint8_t IER_EDSSI = 0x08;  // modem status
inline constexpr uint8_t IER_MASK = 0x0F;

// Interrupt identification register.
inline constexpr uint8_t IIR_NO_INT = 0x01;  // no interrupt pending
inline constexpr uint8_t IIR_ID_MASK = 0x0E;
inline constexpr uint8_t IIR_MSI = 0x00;   // modem status
inline constexpr uint8_t IIR_THRI = 0x02;  // transmit holding register empty
inline constexpr uint8_t IIR_RDI = 0x04;   // received data available
inline constexpr uint8_t IIR_RLSI = 0x06;  // receiver line status
inline constexpr uint8_t IIR_CTI = 0x0C;   // character time-out (FIFO mode)
inline constexpr uint8_t IIR_FIFO_BIT6 = 0x40;
inline constexpr uint8_t IIR_FIFO_BIT7 = 0x80;
inline constexpr uint8_t IIR_FIFOS_ENABLED = IIR_FIFO_BIT6 | IIR_FIFO_BIT7;

// FIFO control register.
inline constexpr uint8_t FCR_ENABLE = 0x01;
inline constexpr uint8_t FCR_CLEAR_RX = 0x02;
inline constexpr uint8_t FCR_CLEAR_TX = 0x04;
inline constexpr uint8_t FCR_DMA_MODE = 0x08;
inline constexpr uint8_t FCR_TRIGGER_MASK = 0xC0;  // 1, 4, 8 or 14 bytes

// Line control register.
inline constexpr uint8_t LCR_WLS_MASK = 0x03;  // word length 5 + n
inline constexpr uint8_t LCR_STB = 0x04;       // two stop bits
inline constexpr uint8_t LCR_PEN = 0x08;       // parity enable
inline constexpr uint8_t LCR_EPS = 0x10;       // even parity select
inline constexpr uint8_t LCR_STICK = 0x20;     // stick parity
inline constexpr uint8_t LCR_BREAK = 0x40;
inline constexpr uint8_t LCR_DLAB = 0x80;  // divisor latch access

// Modem control register.
inline constexpr uint8_t MCR_DTR = 0x01;
inline constexpr uint8_t MCR_RTS = 0x02;
inline constexpr uint8_t MCR_OUT1 = 0x04;
inline constexpr uint8_t MCR_OUT2 = 0x08;  // on a PC: gates the UART's interrupt to the 8259
inline constexpr uint8_t MCR_LOOP = 0x10;
inline constexpr uint8_t MCR_MASK = 0x1F;

// Line status register.
inline constexpr uint8_t LSR_DR = 0x01;    // data ready
inline constexpr uint8_t LSR_OE = 0x02;    // overrun error
inline constexpr uint8_t LSR_PE = 0x04;    // parity error
inline constexpr uint8_t LSR_FE = 0x08;    // framing error
inline constexpr uint8_t LSR_BI = 0x10;    // break interrupt
inline constexpr uint8_t LSR_THRE = 0x20;  // transmit holding register empty
inline constexpr uint8_t LSR_TEMT = 0x40;  // transmitter empty
inline constexpr uint8_t LSR_RXFE = 0x80;  // error in the receive FIFO
inline constexpr uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;

// Modem status register.
inline constexpr uint8_t MSR_DCTS = 0x01;
inline constexpr uint8_t MSR_DDSR = 0x02;
inline constexpr uint8_t MSR_TERI = 0x04;  // trailing edge of RI
inline constexpr uint8_t MSR_DDCD = 0x08;
inline constexpr uint8_t MSR_DELTAS = 0x0F;
inline constexpr uint8_t MSR_CTS = 0x10;
inline constexpr uint8_t MSR_DSR = 0x20;
inline constexpr uint8_t MSR_RI = 0x40;
inline constexpr uint8_t MSR_DCD = 0x80;

}  // namespace platform::uart
