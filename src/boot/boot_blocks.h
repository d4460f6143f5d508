#pragma once

// The boot-strap-loader blocks a Plix, HiPlix or V4 phone gets: the selection tables by boot
// family, ASIC, rate and cable, with BOT_FILES replacing a built-in block by index or adding
// blocks after them.

#include <array>
#include <cstdint>
#include <span>

#include "config/settings.h"
#include "files/boot_file.h"

namespace torv {

// The boot block list: one entry per BOT_FILES index.
using BootBlockList = std::array<BootBlock, kBotFileCount>;

// The list as the settings leave it: a named, present entry for each BOT_FILES file, the other
// entries empty until SelectBootBlocks fills them.
[[nodiscard]] BootBlockList boot_block_list(const Settings& settings);

// Fills the list for a family whose row names boot-block tables (Plix, HiPlix, V4) and returns
// the number of present blocks. An entry the settings named is loaded from its file (a missing,
// oversized or unreadable file ends the program); every other entry takes the chosen table's
// block, built in. `asic_type` 1 is the Mosbruck ASIC, any other the Lindhaven one; `boot_box` 1
// when the line test found the boot box. Every other family (E-Plix, no boot): 0, the list
// untouched.
uint16_t SelectBootBlocks(std::span<BootBlock> list, int entries, int double_rate, int asic_type,
                          int boot_box, int boot_family);

// Whether entry `index` (0..9) was loaded from a file by the last selection.
[[nodiscard]] bool boot_block_from_file(int index);

// Gives back the bytes of every entry loaded from a file; the entries keep their names.
void ReleaseBootFiles(std::span<BootBlock> list);

void reset_boot_blocks();

}  // namespace torv
