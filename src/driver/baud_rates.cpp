#include "driver/baud_rates.h"

#include "driver/host_check.h"
#include "files/boot_families.h"
#include "runtime/format.h"
#include "runtime/messages.h"

namespace torv {
namespace {

constexpr uint32_t kClockBase = 115200;
constexpr uint32_t kFastCardClock = 406000;

uint8_t divisor(uint32_t clock, int32_t baud) {
    // 32-bit division, kept as a byte.
    return static_cast<uint8_t>(static_cast<int32_t>(clock) / baud);
}

// The family's own rates, whatever TORV.INI says; a BAUDRATE set there is named as ignored.
BaudChoice fixed_rates(Settings& s, const FixedRates& rates) {
    if (s.baudrate != 0) {
        if (rates.notice == IgnoredRateNotice::V4) {
            show<Msg::v4_ini_baudrate_ignored>(static_cast<int32_t>(s.baudrate));
        } else {
            show<Msg::eplix_ini_baudrate_ignored>(static_cast<int32_t>(s.baudrate));
        }
    }
    const FixedRate& rate = s.fast_boot == 0 ? rates.normal : rates.fast;
    s.baudrate = rate.baudrate;
    if (rate.double_rate) {
        s.double_rate = *rate.double_rate;
    }
    return {s.fast_boot == 0 ? 0 : 1, rate.boot_divisor, rate.update_divisor};
}

}  // namespace

BaudChoice choose_baud_rates(Settings& s, int host_kind, int boot_family) {
    if (const std::optional<FixedRates>& rates = boot_family_row(boot_family).rates) {
        return fixed_rates(s, *rates);
    }
    // The rate from TORV.INI, or a default for the clock.
    BaudChoice c;
    if (s.fast_boot == 0) {
        if (s.baudrate == 0) {
            s.baudrate = 57600;
            s.double_rate = 1;
        }
        c.special_card = 0;
        c.update_divisor = divisor(kClockBase, s.baudrate);
        c.boot_divisor =
            s.double_rate != 0 ? divisor(2 * kClockBase, s.baudrate) : c.update_divisor;
    } else {
        if (s.baudrate == 0) {
            if (host_kind == kHostPlainDos || s.ignore_win != 0) {
                s.baudrate = 203000;
                s.double_rate = 1;
            } else {
                s.baudrate = 101500;
                s.double_rate = 0;
            }
        }
        c.special_card = 1;
        c.update_divisor = divisor(kFastCardClock, s.baudrate);
        c.boot_divisor =
            s.double_rate != 0 ? divisor(2 * kFastCardClock, s.baudrate) : c.update_divisor;
    }
    return c;
}

}  // namespace torv
