#pragma once

// The boot of Plix, HiPlix and V4 phones over the update link's UART: the ignition pulse on DTR
// (or the operator switching the phone on), zero bytes until the boot ROM prompts with A5h, then
// the boot-strap-loader blocks one by one, each prompted for but the last. Esc aborts.

#include <cstdint>
#include <span>

#include "files/boot_file.h"

namespace torv {

// Results of PlixBoot.
enum PlixBootResult : int {
    kPlixBooted = 0,        // every present block sent
    kPlixRefused = 1,       // a block was refused in all four attempts
    kPlixPhoneBlock = 255,  // the phone answered FFh after a block: it began a block of its own
};

// Boots the phone on port index `port`, which the run has opened at the boot divisor with 8E1:
// connects (by pulse, or waiting for the operator when `manual_ignition` is 1), sends the present
// entries of `list` in order, and starts again from the connection when the phone refuses a
// block, four attempts in all. Esc while connecting ends the program with 302, while waiting for
// a block's answer with 301; so does the end of such a wait by its bound (TORV_BOOT_TIMEOUT
// seconds, or 600 once nobody can press Esc), which one line on the error stream names. Before it
// returns 0 or 1 the bytes of blocks loaded from files are given back.
int PlixBoot(int port, std::span<BootBlock> list, uint16_t present_blocks, int manual_ignition);

// Pulses the ignition with growing lengths (210, 215, 220, 225, 200, 205 ms, ...) and knocks
// with zero bytes after each pulse until the boot ROM prompts. 1 prompted, 0 Esc pressed.
int ConnectByPulse(int port);
// Knocks with zero bytes until the operator has switched the phone on and its boot ROM prompts.
// 1 prompted, 0 Esc pressed.
int ConnectManual(int port);
// One block for the boot ROM: its length, its bytes, the XOR of its bytes.
void SendBootBlock(int port, const uint8_t* data, uint16_t length);
// 1 when a key was waiting and it was Esc. Any other waiting key is read and dropped.
int EscPressed();

void reset_plix_boot();

}  // namespace torv
