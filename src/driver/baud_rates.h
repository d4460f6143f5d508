#pragma once

// The update link's two divisors: one while the boot-strap loader is loaded, one from the update
// software on, chosen by boot family, the fast serial card and the host.

#include <cstdint>

#include "boot/boot_phase.h"
#include "config/settings.h"

namespace torv {

// May rewrite `baudrate` and `double_rate` of the settings (v4_ini_baudrate_ignored and
// eplix_ini_baudrate_ignored name an ignored rate). `host_kind` 1 is plain DOS.
BaudChoice choose_baud_rates(Settings& settings, int host_kind, int boot_family);

}  // namespace torv
