#pragma once

// The boot-strap-loader blocks this phone knows when its boot ROM receives them. A block is known
// by its length and by the text it begins with: the blocks delivered with the PC's tool carry
// their name there ("TORV PLACEHOLDER V4BOT4FAST "). A block the phone does not know (the code of
// a file) is loaded as it comes, and the scenario says what that code does.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/scenario.h"

namespace sim {

struct LoaderBlock {
    const char* name;
    std::size_t length;
    uint8_t phones;            // the phones that take it: a bit for each LoaderBlocks
    std::optional<Asic> asic;  // unset: either ASIC
    uint32_t position;         // its place among the blocks (1 for the first); 0: the switch block
    // Plix/V4: the loader's rate as a multiple of the boot ROM's (0: the block sets no rate).
    uint32_t rate_multiple;
    bool switch_block;  // E-Plix: a rate-switch block (the phone meets the PC at its rate)
};

// The known block these bytes (without the length and check bytes) are, if any.
[[nodiscard]] const LoaderBlock* known_loader_block(std::span<const uint8_t> data);

// Why a phone of this scenario does not take a known block at this place (1 for the first
// block, 0 the rate-switch block's), or nothing when it takes it.
[[nodiscard]] std::optional<std::string> refusal(const LoaderBlock& block, const Scenario& scenario,
                                                 uint32_t position);

}  // namespace sim
