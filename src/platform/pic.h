#pragma once

#include <array>
#include <cstdint>

namespace platform {

// The 8259 interrupt controller of the PC at ports 20h and 21h: mask register, request lines from
// the devices, in-service bits cleared by the end-of-interrupt command. Vectors 08h..0Fh.
class Pic {
public:
    static constexpr uint16_t kCommandPort = 0x20;
    static constexpr uint16_t kDataPort = 0x21;
    static constexpr uint8_t kNonSpecificEoi = 0x20;
    // The mask a DOS PC typically runs with: timer, keyboard, cascade and disk enabled.
    static constexpr uint8_t kBootMask = 0xB8;

    uint8_t read(uint16_t port) const;
    void write(uint16_t port, uint8_t value);

    // A device drives its request line; a request is seen while the line is high. Devices that
    // share a line (two COM ports on IRQ 4) each drive it as their own `source` (0..31): the line
    // is high while any of them drives it.
    void set_line(int irq, bool level, unsigned source = 0);

    // The highest-priority request that is unmasked and not blocked by one in service, or -1.
    [[nodiscard]] int pending() const;
    // The processor accepted the request: mark it in service and return its vector.
    uint8_t acknowledge(int irq);

    [[nodiscard]] uint8_t mask() const { return m_imr; }
    [[nodiscard]] uint8_t in_service() const { return m_isr; }
    [[nodiscard]] uint8_t vector_base() const { return m_vector_base; }

private:
    uint8_t requests() const;

    uint8_t m_imr = kBootMask;
    uint8_t m_isr = 0;
    uint8_t m_lines = 0;
    std::array<uint32_t, 8> m_sources{};
    uint8_t m_vector_base = 0x08;
    bool m_read_isr = false;
    int m_init_step = 0;  // ICW2..ICW4 expected after ICW1
    bool m_icw4_needed = false;
};

}  // namespace platform
