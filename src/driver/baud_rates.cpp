#include "driver/baud_rates.h"

#include "driver/host_check.h"
#include "files/xbi.h"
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

}  // namespace

BaudChoice choose_baud_rates(Settings& s, int host_kind, int boot_family) {
    BaudChoice c;
    if (is_v4_family(boot_family)) {
        if (s.baudrate != 0) {
            show<Msg::v4_ini_baudrate_ignored>(static_cast<int32_t>(s.baudrate));
        }
        if (s.fast_boot == 0) {
            s.baudrate = 115000;
            s.double_rate = 0;
            c = {0, 4, 1};
        } else {
            s.baudrate = 203000;
            s.double_rate = 1;
            c = {1, 4, 2};
        }
        return c;
    }
    if (boot_family >= 3 && boot_family <= 5) {  // E-Plix
        if (s.baudrate != 0) {
            show<Msg::eplix_ini_baudrate_ignored>(static_cast<int32_t>(s.baudrate));
        }
        if (s.fast_boot == 0) {
            s.baudrate = 115200;
            c = {0, 2, 1};
        } else {
            s.baudrate = 203000;
            c = {1, 2, 2};
        }
        return c;
    }
    // Plix/HiPlix and families without a boot step: the rate from TORV.INI, or a default.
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
