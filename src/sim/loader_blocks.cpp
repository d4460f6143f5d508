#include "sim/loader_blocks.h"

#include <string_view>

namespace sim {
namespace {

constexpr std::string_view kTagStart = "TORV PLACEHOLDER ";

constexpr uint8_t bit(LoaderBlocks phones) {
    return static_cast<uint8_t>(1u << static_cast<unsigned>(phones));
}
constexpr uint8_t kPlix = bit(LoaderBlocks::Plix);
constexpr uint8_t kV4 = bit(LoaderBlocks::V4);
constexpr uint8_t kEplix = bit(LoaderBlocks::Eplix);
constexpr uint8_t kEplixPlus = bit(LoaderBlocks::EplixPlus);

// Plix/HiPlix and V4 loaders set their UART's divisor from the phone's own clock, as the boot
// ROM does: the normal-rate family-0 loader stays at the boot rate, the double-rate ones (and
// the V4 loader for the trace cable) run at twice it, the V4 loader behind the boot box at four
// times it. E-Plix blocks 1 to 6 have their places; a rate-switch block goes between blocks 4
// and 5 (place 0 here).
constexpr LoaderBlock kBlocks[] = {
    {"BOT1", 254, kPlix, Asic::Lindhaven, 1, 0, false},
    {"BOT1ST", 254, kPlix, Asic::Mosbruck, 1, 0, false},
    {"BOT2", 192, kPlix, std::nullopt, 2, 0, false},
    {"BOT3", 164, kPlix, std::nullopt, 3, 0, false},
    {"BOT4", 250, kPlix, std::nullopt, 4, 1, false},
    {"BOT4DBL", 254, kPlix, std::nullopt, 4, 2, false},
    {"V4BOT1", 230, kV4, Asic::Lindhaven, 1, 0, false},
    {"V4BOT1ST", 230, kV4, Asic::Mosbruck, 1, 0, false},
    {"V4BOT2", 192, kV4, std::nullopt, 2, 0, false},
    {"V4BOT3", 164, kV4, std::nullopt, 3, 0, false},
    {"V4BOT4", 242, kV4, std::nullopt, 4, 4, false},
    {"V4BOT4FAST", 242, kV4, std::nullopt, 4, 2, false},
    {"V4BOT4TRACE", 242, kV4, std::nullopt, 4, 2, false},
    {"EPLIX_BOTBLOCK1", 254, kEplix, std::nullopt, 1, 0, false},
    {"EPLIX_PLUS_BOTBLOCK1", 244, kEplixPlus, std::nullopt, 1, 0, false},
    {"EPLIX_BOTBLOCK2", 242, kEplix | kEplixPlus, std::nullopt, 2, 0, false},
    {"EPLIX_BOTBLOCK3", 208, kEplix | kEplixPlus, std::nullopt, 3, 0, false},
    {"EPLIX_BOTBLOCK4", 170, kEplix | kEplixPlus, std::nullopt, 4, 0, false},
    {"EPLIX_BOTBLOCK5", 214, kEplix | kEplixPlus, std::nullopt, 5, 0, false},
    {"EPLIX_BOTBLOCK6", 244, kEplix | kEplixPlus, std::nullopt, 6, 0, false},
    {"SWITCH_BAUDRATE_115200", 142, kEplix | kEplixPlus, std::nullopt, 0, 0, true},
    {"SWITCH_BAUDRATE_200000", 142, kEplix | kEplixPlus, std::nullopt, 0, 0, true},
    {"SWITCH_BAUDRATE_230000", 142, kEplix | kEplixPlus, std::nullopt, 0, 0, true},
    {"SWITCH_BAUDRATE_400000", 142, kEplix | kEplixPlus, std::nullopt, 0, 0, true},
    {"SWITCH_BAUDRATE_460000", 142, kEplix | kEplixPlus, std::nullopt, 0, 0, true},
};

bool begins_with_tag(std::span<const uint8_t> data, std::string_view name) {
    const std::string tag = std::string(kTagStart) + std::string(name) + " ";
    if (data.size() < tag.size()) {
        return false;
    }
    for (std::size_t i = 0; i < tag.size(); ++i) {
        if (data[i] != static_cast<uint8_t>(tag[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

const LoaderBlock* known_loader_block(std::span<const uint8_t> data) {
    for (const LoaderBlock& b : kBlocks) {
        if (data.size() == b.length && begins_with_tag(data, b.name)) {
            return &b;
        }
    }
    return nullptr;
}

std::optional<std::string> refusal(const LoaderBlock& block, const Scenario& scenario,
                                   uint32_t position) {
    if ((block.phones & bit(scenario.family_row().loader_blocks)) == 0) {
        return std::string(block.name) + " is not for boot family " +
               std::to_string(scenario.family);
    }
    if (block.asic && *block.asic != scenario.asic) {
        return std::string(block.name) + " is for the " +
               (*block.asic == Asic::Mosbruck ? "Mosbruck" : "Lindhaven") + " ASIC";
    }
    if (block.switch_block != (position == 0)) {
        return std::string(block.name) +
               (block.switch_block
                    ? " is the rate-switch block, not block " + std::to_string(position)
                    : std::string(" is no rate-switch block"));
    }
    if (block.position != 0 && block.position != position) {
        return std::string(block.name) + " is block " + std::to_string(block.position) +
               ", not block " + std::to_string(position);
    }
    return std::nullopt;
}

}  // namespace sim
