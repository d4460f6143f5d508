#pragma once

// Millisecond waits on channel 0 of the PC timer. The program's instance is the set of free
// functions; the service-bus library keeps a second, separate instance.

#include <cstdint>

namespace torv {

// Counts of the complemented timer value per millisecond: two per input clock in square-wave mode.
constexpr uint32_t kCountsPerMsSquareWave = 2386;
// One per input clock when the counter steps by single counts.
constexpr uint32_t kCountsPerMsSingleStep = 1193;

class Timing {
public:
    // `guard_interrupts`: read_timer disables interrupts around the latch and the two reads.
    explicit Timing(bool guard_interrupts) : m_guard(guard_interrupts) {}

    // The complemented count of channel 0: rises with time, wraps from FFFFh to 0.
    [[nodiscard]] uint16_t read_timer() const;
    // Calibration: 1193 as soon as one of up to 100 readings is even, else unchanged.
    uint32_t timing_init();
    // Returns after at least `ms` milliseconds.
    void delay_ms(uint16_t ms) const;

    [[nodiscard]] uint32_t counts_per_ms() const { return m_counts_per_ms; }
    void set_counts_per_ms(uint32_t counts) { m_counts_per_ms = counts; }

private:
    bool m_guard;
    uint32_t m_counts_per_ms = kCountsPerMsSquareWave;
};

// The waiting rule of delay_ms, on any counter: returns once `counts` have passed since the first
// reading, or when the counter wraps after the target came within the current period.
template <typename ReadCounter>
void wait_counts(ReadCounter read, uint32_t counts) {
    const uint16_t start = read();
    uint32_t target = start + counts;
    uint16_t previous = start;
    for (;;) {
        const uint16_t now = read();
        if (target < 0x10000 && now >= target) {
            return;
        }
        if (now < previous) {  // the counter wrapped
            if (target < 0x10000) {
                return;
            }
            target -= 0x10000;
        }
        previous = now;
    }
}

// The program's instance.
[[nodiscard]] uint16_t read_timer();
uint32_t timing_init();
void delay_ms(uint16_t ms);
[[nodiscard]] Timing& program_timing();

// The service-bus library's instance: its own calibration, and a read_timer that leaves the
// interrupt flag alone.
[[nodiscard]] Timing& kdl_timing();
// Waits `ms` by the service-bus library's timing; a wait beyond what one delay takes goes in
// steps.
void kdl_delay_ms(uint32_t ms);

void reset_timing();

}  // namespace torv
