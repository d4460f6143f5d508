#pragma once

// The run from the opening of the update link to the booted phone: the port at the boot rate,
// the trace-cable test, the boot blocks, the boot and the update rate announced.

#include <cstdint>
#include <span>

#include "boot/boot_blocks.h"
#include "config/settings.h"
#include "driver/baud_rates.h"

namespace torv {

// Opens the phone's port at the boot divisor (8E1, the fast card's clock when chosen) with RTS
// on. For every family but 0 it then tells the boot box from a trace cable (when the settings
// ask for the check); a trace cable brings the link down to 57600 baud without the fast card.
// Writes the rates in use to the trace. Returns 1 when the boot box is there, else 0.
int open_update_link(int port, Settings& settings, int boot_family, BaudChoice& baud);

// Fills the boot block list for the family (SelectBootBlocks) and traces where the update
// software comes from. Returns the number of present blocks.
uint16_t choose_boot_blocks(BootBlockList& list, const Settings& settings, int boot_box,
                            int boot_family);

// Boots a Plix, HiPlix or V4 phone and takes the loader's greeting into `answer`; a failed boot
// or a missing greeting ends the run.
void boot_plix_phone(int port, std::span<uint8_t> answer, BootBlockList& list,
                     uint16_t present_blocks, int ignition);

// Boots an E-Plix (or, `plus`, E-Plix-Plus) phone over the service link; a failed boot ends the
// run. The update link is then open at the rate the boot reached (in `baud` and `baudrate`).
void boot_eplix_phone(int port, std::span<uint8_t> answer, BaudChoice& baud, int32_t& baudrate,
                      bool plus);

// updating_at_rate in blue: the rate of the update from here on.
void announce_update_rate(int32_t baudrate);

}  // namespace torv
