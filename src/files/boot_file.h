#pragma once

// Replacement boot-strap-loader blocks from the files BOT_FILES names.

#include <cstdint>
#include <memory>
#include <string>

namespace torv {

// One boot-strap-loader block as the boot sends it: a built-in block, or one loaded from a file
// named by BOT_FILES (then the block owns the file's bytes until the boot releases them).
struct BootBlock {
    std::string name;
    const uint8_t* data = nullptr;
    uint16_t length = 0;   // 1 to 254
    uint16_t present = 0;  // 1: the block is sent
    // The bytes of a block loaded from a file; data points into it.
    std::unique_ptr<uint8_t[]> file_buffer;
};

// Largest boot file accepted, in bytes.
constexpr int kMaxBootFileBytes = 254;

// Fills the block's data and length with the bytes of the file its name names (found whatever
// the case of the file's name). The block owns the bytes. Ends the program when the file is
// missing (303), has 255 bytes or more (306), finds no memory (304) or reads short (305).
void LoadBootFile(BootBlock& block);

}  // namespace torv
