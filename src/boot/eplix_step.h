#pragma once

// The boot step of E-Plix and E-Plix-Plus phones (state 2): the boot runs over the service link,
// which takes the phone's port from the update link's UART driver for its time, and the update
// link is opened again afterwards at the rate the boot reached.

#include <cstdint>

namespace torv {

// State 2. Closes the update link's port, boots the phone over a service-link connection at the
// boot divisor's rate, asking for the update divisor's rate, and reopens the port with `framing`
// at the rate the boot reached: `update_divisor`, `special_card` and `baudrate` are set to it.
// 0 when the phone is booted, 1 when the boot failed.
[[nodiscard]] int boot_eplix(int port, uint8_t& update_divisor, uint8_t boot_divisor, int framing,
                             int& special_card, int32_t& baudrate, int plus);

// The failure handler after boot_eplix: eplix_connect_error, and the boot result as the exit code.
[[noreturn]] void fail_boot_eplix(int result);

}  // namespace torv
