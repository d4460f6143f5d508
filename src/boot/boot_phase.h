#pragma once

// The run from the opening of the update link to the booted phone: the port at the boot rate,
// the trace-cable test, the boot blocks, the boot and the update rate announced.

#include <cstdint>
#include <span>

#include "boot/boot_blocks.h"
#include "config/settings.h"

namespace torv {

// The update link's rates: chosen by the run before the phone is contacted (choose_baud_rates),
// brought down to 57600 by a trace cable, and set to the rate the E-Plix boot reached.
struct BaudChoice {
    int special_card = 0;  // the fast card's 406000 clock (MCR OUT1)
    uint8_t boot_divisor = 0;
    uint8_t update_divisor = 0;
};

// Opens the phone's port at the boot divisor (8E1, the fast card's clock when chosen) with RTS
// on. For a family with the cable test it then tells the boot box from a trace cable (when the
// settings ask for the check); a trace cable brings the link down to 57600 baud without the fast
// card, the boot to the family's divisor.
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
