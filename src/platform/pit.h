#pragma once

#include <array>
#include <cstdint>

namespace platform {

// The 8253/8254 interval timer at ports 40h..43h, clocked at 1.193182 MHz from the host clock.
// The BIOS leaves channel 0 in mode 3 (square wave) with the full count, so the counter steps by
// two per input clock and wraps every 32768 clocks. Channel 2's gate is bit 0 of port 61h.
class Pit {
public:
    static constexpr uint64_t kInputHz = 1'193'182;
    static constexpr uint16_t kChannel0 = 0x40;
    static constexpr uint16_t kChannel2 = 0x42;
    static constexpr uint16_t kControl = 0x43;

    // Reads and writes at `clock`, the number of input clocks since the machine started.
    uint8_t read(uint16_t port, uint64_t clock);
    void write(uint16_t port, uint8_t value, uint64_t clock);

    void set_gate2(bool on, uint64_t clock);
    [[nodiscard]] bool gate2() const { return m_channels[2].gate; }
    // The output of channel 2, as bit 5 of port 61h shows it.
    [[nodiscard]] bool out2(uint64_t clock) const;

    // Channel 0 as the clock of a program's busy wait: the input clock at which the count the
    // program last latched (or read) will have moved on by `counts` counts (never, while the
    // channel waits for a count), and the clock, not before `clock`, at which a program polling
    // the count must take it again to see the counter wrap in every period: in the other half of
    // the period from its last count, a quarter period away from the wrap (at once while a
    // latched count waits to be read).
    static constexpr uint64_t kNever = ~uint64_t{0};
    [[nodiscard]] uint64_t channel0_after(uint32_t counts) const;
    [[nodiscard]] uint64_t channel0_next_look(uint64_t clock) const;

private:
    struct Channel {
        uint8_t mode = 3;
        uint8_t access = 3;         // 1 low byte, 2 high byte, 3 low then high
        uint32_t reload = 0x10000;  // a written count of 0 means 65536
        bool gate = true;
        uint64_t start = 0;         // input clock at which counting (re)started
        uint64_t gated_before = 0;  // clocks counted in earlier gate-on stretches
        bool counting = true;
        bool write_high_next = false;
        bool read_high_next = false;
        uint8_t pending_low = 0;
        bool latched = false;
        uint16_t latch = 0;
        uint64_t taken_at = 0;  // input clock of the last latch, or of a read without one
    };

    [[nodiscard]] uint64_t counted(const Channel& ch, uint64_t clock) const;
    [[nodiscard]] uint16_t count(const Channel& ch, uint64_t clock) const;
    void load(Channel& ch, uint32_t value, uint64_t clock);
    // Counts per input clock, and input clocks per wrap of the count.
    [[nodiscard]] static uint64_t steps_per_clock(const Channel& ch);
    [[nodiscard]] static uint64_t period(const Channel& ch);

    std::array<Channel, 3> m_channels{Channel{}, Channel{}, Channel{.gate = false}};
};

}  // namespace platform
