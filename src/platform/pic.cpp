/*
 * Decides which of eight interrupt lines the processor should take next. Devices raise or lower
 * their lines, pending() weighs those levels against the mask and the in-service bits, and
 * acknowledge() marks the chosen line and gives its vector. The in-service bit then blocks that
 * line and the ones below it until an end-of-interrupt command clears it. Acknowledging leaves the
 * line level alone, so a line still high after that command is requested again.
 */
#include "platform/pic.h"

namespace platform {

uint8_t Pic::requests() const {
    return m_lines;
}

uint8_t Pic::read(uint16_t port) const {
    if (port == kDataPort) {
        return m_imr;
    }
    return m_read_isr ? m_isr : requests();
}

void Pic::write(uint16_t port, uint8_t value) {
    if (port == kCommandPort) {
        if (value & 0x10) {  // ICW1: start of initialisation
            m_init_step = 2;
            m_icw4_needed = (value & 0x01) != 0;
            m_imr = 0;
            m_isr = 0;
            m_read_isr = false;
            return;
        }
        // Without bit 1 the earlier choice stands; 0Ah selects the request lines, 0Bh the
        // in-service bits.
        if ((value & 0x18) == 0x08) {  // OCW3: choose what a read of port 20h returns
            if (value & 0x02) {
                m_read_isr = (value & 0x01) != 0;
            }
            return;
        }
        // OCW2: end of interrupt.
        const uint8_t command = value & 0xE0;
        if (command == 0x20) {  // non-specific: the highest-priority bit in service
            for (int irq = 0; irq < 8; ++irq) {
                if (m_isr & (1u << irq)) {
                    m_isr = static_cast<uint8_t>(m_isr & ~(1u << irq));
                    break;
                }
            }
        } else if (command == 0x60) {  // specific
            m_isr = static_cast<uint8_t>(m_isr & ~(1u << (value & 0x07)));
        }
        return;
    }
    // After ICW1 the data port takes the initialisation bytes in order, and a write is a mask
    // again once m_init_step is back at 0. The contents of ICW3 and ICW4 are ignored.
    switch (m_init_step) {
        case 2:
            m_vector_base = static_cast<uint8_t>(value & 0xF8);
            m_init_step = 3;
            return;
        case 3:
            m_init_step = m_icw4_needed ? 4 : 0;
            return;
        case 4:
            m_init_step = 0;
            return;
        default:
            m_imr = value;
    }
}

void Pic::set_line(int irq, bool level, unsigned source) {
    // With sources 0 and 1 both driving, the word is 3; when source 0 lets go it is 2, and the
    // line stays high.
    uint32_t& sources = m_sources[static_cast<std::size_t>(irq)];
    const uint32_t source_bit = 1u << source;
    sources = level ? sources | source_bit : sources & ~source_bit;
    const auto bit = static_cast<uint8_t>(1u << irq);
    m_lines =
        sources != 0 ? static_cast<uint8_t>(m_lines | bit) : static_cast<uint8_t>(m_lines & ~bit);
}

int Pic::pending() const {
    const uint8_t candidates = static_cast<uint8_t>(requests() & ~m_imr);
    for (int irq = 0; irq < 8; ++irq) {
        const auto bit = static_cast<uint8_t>(1u << irq);
        // Testing the in-service bit before the request keeps a routine from being interrupted by
        // its own line: with IRQ 3 in service, only 0 to 2 can still get through.
        if (m_isr & bit) {
            return -1;  // this or a higher priority is in service
        }
        if (candidates & bit) {
            return irq;
        }
    }
    return -1;
}

uint8_t Pic::acknowledge(int irq) {
    m_isr = static_cast<uint8_t>(m_isr | (1u << irq));
    return static_cast<uint8_t>(m_vector_base + irq);
}

}  // namespace platform
