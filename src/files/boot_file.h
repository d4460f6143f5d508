#pragma once

// Replacement boot-strap-loader blocks from the files BOT_FILES names.

#include "boot/boot_block.h"

namespace torv {

// Largest boot file accepted, in bytes.
constexpr int kMaxBootFileBytes = 254;

// Fills the block's data and length with the bytes of the file its name names (found whatever
// the case of the file's name). The block owns the bytes. Ends the program when the file is
// missing (303), has 255 bytes or more (306), finds no memory (304) or reads short (305).
void LoadBootFile(BootBlock& block);

}  // namespace torv
