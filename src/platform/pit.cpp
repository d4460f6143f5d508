/*
 * Computes timer counts on demand from the input clock passed in, so nothing has to run between
 * accesses. Loading a count records the clock at which it started; later reads derive the counter
 * value from the clocks elapsed since then and the channel's mode. A control write sets the mode
 * and byte order and stops the channel until its count arrives, or latches the current count for
 * reading. The clock of the last count taken on channel 0 is kept, and the busy-wait predictions
 * start from it.
 */
#include "platform/pit.h"

#include <algorithm>

namespace platform {

uint64_t Pit::counted(const Channel& ch, uint64_t clock) const {
    if (!ch.counting) {
        return 0;
    }
    return ch.gated_before + (ch.gate ? clock - ch.start : 0);
}

uint16_t Pit::count(const Channel& ch, uint64_t clock) const {
    const uint64_t n = counted(ch, clock);
    switch (ch.mode) {
        case 2:  // rate generator: reload .. 1, one step per clock
            // A reload of 4 gives 4, 3, 2, 1 and then 4 again; a full count of 65536 reads as 0 in
            // 16 bits.
            return static_cast<uint16_t>(ch.reload - n % ch.reload);
        case 3: {  // square wave: two steps per clock, reloading every half period
            const uint64_t half = ch.reload / 2 == 0 ? 1 : ch.reload / 2;
            return static_cast<uint16_t>(ch.reload - 2 * (n % half));
        }
        default:  // one-shot and the rest: counts down once and wraps through 0
            return static_cast<uint16_t>(ch.reload - n);
    }
}

void Pit::load(Channel& ch, uint32_t value, uint64_t clock) {
    ch.reload = value == 0 ? 0x10000 : value;
    ch.start = clock;
    ch.gated_before = 0;
    ch.counting = true;
}

uint8_t Pit::read(uint16_t port, uint64_t clock) {
    if (port == kControl) {
        return 0xFF;
    }
    Channel& ch = m_channels[port - kChannel0];
    // Noted at the first byte, so that the high byte of an unlatched pair does not move the time
    // of the look.
    if (!ch.latched && !ch.read_high_next) {
        ch.taken_at = clock;
    }
    const uint16_t value = ch.latched ? ch.latch : count(ch, clock);
    uint8_t byte = 0;
    switch (ch.access) {
        case 1:
            byte = static_cast<uint8_t>(value);
            ch.latched = false;
            break;
        case 2:
            byte = static_cast<uint8_t>(value >> 8);
            ch.latched = false;
            break;
        default:
            byte =
                ch.read_high_next ? static_cast<uint8_t>(value >> 8) : static_cast<uint8_t>(value);
            if (ch.read_high_next) {
                ch.latched = false;
            }
            ch.read_high_next = !ch.read_high_next;
    }
    return byte;
}

void Pit::write(uint16_t port, uint8_t value, uint64_t clock) {
    if (port == kControl) {
        const int index = value >> 6;
        if (index == 3) {
            return;  // read-back command of the 8254: not used by the program
        }
        Channel& ch = m_channels[static_cast<std::size_t>(index)];
        const uint8_t access = (value >> 4) & 0x03;
        if (access == 0) {  // counter latch
            // A latched count holds until it has been read; a second latch command before that
            // changes nothing.
            if (!ch.latched) {
                ch.latch = count(ch, clock);
                ch.taken_at = clock;
                ch.latched = true;
                ch.read_high_next = false;
            }
            return;
        }
        ch.access = access;
        ch.mode = static_cast<uint8_t>((value >> 1) & 0x07);
        // Bit 2 of the mode does not count for modes 2 and 3, so 6 means 2 and 7 means 3.
        if (ch.mode > 5) {
            ch.mode = static_cast<uint8_t>(ch.mode & 0x03);
        }
        ch.write_high_next = false;
        ch.read_high_next = false;
        ch.latched = false;
        ch.counting = false;  // a new mode waits for its count
        return;
    }
    if (port == kChannel0 + 1) {
        return;  // channel 1 refreshes memory; nothing reads it
    }
    Channel& ch = m_channels[port - kChannel0];
    switch (ch.access) {
        case 1:
            load(ch, value, clock);
            break;
        case 2:
            load(ch, static_cast<uint32_t>(value) << 8, clock);
            break;
        default:
            // The low byte is held back until the high byte comes; a count already running goes on
            // undisturbed in between.
            if (!ch.write_high_next) {
                ch.pending_low = value;
                ch.write_high_next = true;
            } else {
                ch.write_high_next = false;
                load(ch, static_cast<uint32_t>(value) << 8 | ch.pending_low, clock);
            }
    }
}

void Pit::set_gate2(bool on, uint64_t clock) {
    Channel& ch = m_channels[2];
    // Repeating the present state must do nothing: a second switch-off would bank the same clocks
    // again. For example, on from 100 to 150 and again from 200 gives 60 counted clocks at 210.
    if (on == ch.gate) {
        return;
    }
    if (ch.gate) {
        ch.gated_before += clock - ch.start;
    } else {
        ch.start = clock;
    }
    ch.gate = on;
}

bool Pit::out2(uint64_t clock) const {
    const Channel& ch = m_channels[2];
    const uint64_t n = counted(ch, clock);
    // In mode 0 the output goes high once the whole count has elapsed and stays high until a new
    // load; the other modes are treated as a square wave that starts high.
    if (ch.mode == 0) {
        return n >= ch.reload;
    }
    const uint64_t half = ch.reload / 2 == 0 ? 1 : ch.reload / 2;
    return (n / half) % 2 == 0;
}

uint64_t Pit::steps_per_clock(const Channel& ch) {
    return ch.mode == 3 ? 2 : 1;
}

uint64_t Pit::period(const Channel& ch) {
    switch (ch.mode) {
        case 2:
            return ch.reload;
        case 3:
            return ch.reload / 2 == 0 ? 1 : ch.reload / 2;
        default:
            return 0x10000;  // the count runs down through 0 and on
    }
}

uint64_t Pit::channel0_after(uint32_t counts) const {
    const Channel& ch = m_channels[0];
    if (!ch.counting) {
        return kNever;
    }
    const uint64_t steps = steps_per_clock(ch);
    // Rounded up to whole clocks: 5 counts in mode 3 take 3 clocks, since each clock steps by two.
    return ch.taken_at + (counts + steps - 1) / steps;
}

uint64_t Pit::channel0_next_look(uint64_t clock) const {
    const Channel& ch = m_channels[0];
    if (ch.latched || ch.read_high_next) {
        return clock;  // the program is in the middle of taking a count: it reads on at once
    }
    if (!ch.counting || clock < ch.start) {
        return kNever;
    }
    const uint64_t p = period(ch);
    // Below 4 clocks a quarter period rounds to 0, and a count loaded after the last look makes
    // that look useless; either way the program polls at once.
    if (p < 4 || ch.taken_at < ch.start) {
        return clock;
    }
    // A look in the other half of the period from the last one: no wrap passes unseen.
    const uint64_t n = ch.taken_at - ch.start;
    // With a period of 32768, a last look 40000 clocks after the start lies 7232 into its period,
    // so the next is due at 57344, three quarters through the same period. A look at 20000, in the
    // second half, gives 40960, a quarter into the next.
    const uint64_t base = n - n % p;
    const uint64_t look = ch.start + (n % p < p / 2 ? base + 3 * p / 4 : base + p + p / 4);
    return std::max(look, clock);
}

}  // namespace platform
