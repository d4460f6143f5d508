#pragma once

// The boot step of Plix, HiPlix and V4 phones (state 1): PlixBoot brings the phone's boot ROM to
// run the boot-strap loader, which then greets the PC with a control block.

#include <cstdint>
#include <span>

#include "files/boot_file.h"

namespace torv {

// Seconds the loader's greeting may take after the last boot block.
inline constexpr int kGreetingWaitSeconds = 3;

// Plix, HiPlix and V4 phones (state 1): the operator is told to switch the phone on for manual
// ignition (`ignition` 1), then PlixBoot sends the boot blocks. Returns PlixBoot's result: 0
// booted (the greeting follows within 3 s), 1 failed, FFh the phone began a block of its own.
int boot_plix(int port, std::span<BootBlock> list, uint16_t present_blocks, int ignition);

// The failure handler after boot_plix: plix_invalid_character and the boot result as exit code, 1
// when the boot itself went through but the greeting never came.
[[noreturn]] void fail_boot_plix(int send_result);

}  // namespace torv
