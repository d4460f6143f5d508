#pragma once

// One boot-strap-loader block as the boot sends it: a built-in block, or one loaded from a file
// named by BOT_FILES (then the block owns the file's bytes until the boot releases them).

#include <cstdint>
#include <memory>
#include <string>

namespace torv {

struct BootBlock {
    std::string name;
    const uint8_t* data = nullptr;
    uint16_t length = 0;   // 1 to 254
    uint16_t present = 0;  // 1: the block is sent
    // The bytes of a block loaded from a file; data points into it.
    std::unique_ptr<uint8_t[]> file_buffer;
};

}  // namespace torv
