/*
 * Turns timer channel 0 into millisecond waits. A delay scales its milliseconds by the instance's
 * calibrated rate, then polls read_timer through wait_counts. Both instances read the same
 * hardware but calibrate separately, so timing_init on one leaves the other's rate alone.
 */
#include "runtime/timing.h"

#include <optional>

#include "platform/pc.h"

namespace torv {
namespace {

constexpr uint16_t kTimerChannel0 = 0x40;
constexpr uint16_t kTimerControl = 0x43;
constexpr uint8_t kLatchChannel0 = 0x00;
constexpr int kCalibrationReads = 100;

// The short pause the timer needs between two accesses: one call and return.
[[gnu::noinline]] void io_pause() {
    asm volatile("");
}

Timing g_program{true};
Timing g_kdl{false};

}  // namespace

uint16_t Timing::read_timer() const {
    platform::InterruptState saved{};
    if (m_guard) {
        saved = platform::save_and_disable();
    }
    // The latch holds the count still, so that both bytes, low first, belong to one moment.
    platform::outb(kTimerControl, kLatchChannel0);
    io_pause();
    const uint8_t low = platform::inb(kTimerChannel0);
    io_pause();
    const uint8_t high = platform::inb(kTimerChannel0);
    if (m_guard) {
        platform::restore_interrupts(saved);
    }
    return static_cast<uint16_t>(~(high << 8 | low));
}

uint32_t Timing::timing_init() {
    for (int i = 0; i < kCalibrationReads; ++i) {
        // The complement flips the low bit: an even reading means an odd count, which a counter
        // stepping by two from an even start never shows.
        if ((read_timer() & 1) == 0) {
            m_counts_per_ms = kCountsPerMsSingleStep;
            return m_counts_per_ms;
        }
    }
    return m_counts_per_ms;
}

void Timing::delay_ms(uint16_t ms) const {
    // At most 65535 * 2386 = 156366510, so the product fits 32 bits.
    const uint32_t counts = uint32_t{ms} * m_counts_per_ms;
    // The PC is told how far the wait goes once it has taken its first reading.
    std::optional<platform::WaitHint> hint;
    wait_counts(
        [&] {
            const uint16_t now = read_timer();
            // Later polls keep the first hint, which lasts until the wait returns.
            if (!hint) {
                hint.emplace(platform::timer_deadline(counts));
            }
            return now;
        },
        counts);
}

uint16_t read_timer() {
    return g_program.read_timer();
}

uint32_t timing_init() {
    return g_program.timing_init();
}

void delay_ms(uint16_t ms) {
    g_program.delay_ms(ms);
}

Timing& program_timing() {
    return g_program;
}

Timing& kdl_timing() {
    return g_kdl;
}

void kdl_delay_ms(uint32_t ms) {
    while (ms > 0) {
        // 70000 ms goes as 65535, then 4465.
        const auto step = static_cast<uint16_t>(ms > 0xFFFF ? 0xFFFF : ms);
        g_kdl.delay_ms(step);
        ms -= step;
    }
}

void reset_timing() {
    g_program = Timing{true};
    g_kdl = Timing{false};
}

}  // namespace torv
