#include "data/phone_code.h"

namespace torv::data {
namespace {

const NamedBlock kPlixBlocks[] = {
    {"BOT1", BOT1},
    {"BOT1ST", BOT1ST},
    {"BOT2", BOT2},
    {"BOT3", BOT3},
    {"BOT4", BOT4},
    {"BOT4DBL", BOT4DBL},
    {"V4BOT1", V4BOT1},
    {"V4BOT1ST", V4BOT1ST},
    {"V4BOT2", V4BOT2},
    {"V4BOT3", V4BOT3},
    {"V4BOT4", V4BOT4},
    {"V4BOT4FAST", V4BOT4FAST},
    {"V4BOT4TRACE", V4BOT4TRACE},
};

const NamedBlock kEplixBlocks[] = {
    {"Botblock 1 (external or internal RAM)", EPLIX_BOTBLOCK1},
    {"Botblock 1 (internal RAM)", EPLIX_PLUS_BOTBLOCK1},
    {"Botblock 2", EPLIX_BOTBLOCK2},
    {"Botblock 3", EPLIX_BOTBLOCK3},
    {"Botblock 4", EPLIX_BOTBLOCK4},
    {"Botblock 5", EPLIX_BOTBLOCK5},
    {"Botblock 6", EPLIX_BOTBLOCK6},
};

const NamedBlock kSwitchBlocks[] = {
    {"Switch-baudrate block for 115200 baud", SWITCH_BAUDRATE_115200},
    {"Switch-baudrate block for 200000 baud", SWITCH_BAUDRATE_200000},
    {"Switch-baudrate block for 230000 baud", SWITCH_BAUDRATE_230000},
    {"Switch-baudrate block for 400000 baud", SWITCH_BAUDRATE_400000},
    {"Switch-baudrate block for 460000 baud", SWITCH_BAUDRATE_460000},
};

constexpr int kFirstSwitchBaudIndex = 9;

const TswImageData kTswImages[kBuiltInTswCount] = {
    {"V1...3 Lindhaven", 1, 33, "16.06.99", "18:16:50", 191, TSW_V1_3_LINDHAVEN},
    {"V1...3 Mosbruck", 1, 33, "16.06.99", "18:16:56", 191, TSW_V1_3_MOSBRUCK},
    {"V4 Mosbruck", 1, 35, "14.03.00", "14:58:38", 250, TSW_V4_MOSBRUCK},
    {"E-Plix Mosbruck", 1, 12, "23.11.00", nullptr, 454, TSW_EPLIX_MOSBRUCK},
    {"E-Plix-Plus Mosbruck", 1, 13, "13.11.00", nullptr, 462, TSW_EPLIX_PLUS_MOSBRUCK},
};

}  // namespace

std::span<const NamedBlock> plix_boot_blocks() {
    return kPlixBlocks;
}

std::span<const NamedBlock> eplix_boot_blocks() {
    return kEplixBlocks;
}

std::span<const NamedBlock> switch_baudrate_blocks() {
    return kSwitchBlocks;
}

const NamedBlock* switch_baudrate_block(int baud_index) {
    const int i = baud_index - kFirstSwitchBaudIndex;
    if (i < 0 || i >= static_cast<int>(std::size(kSwitchBlocks))) {
        return nullptr;
    }
    return &kSwitchBlocks[i];
}

const TswImageData& built_in_tsw(BuiltInTsw image) {
    return kTswImages[static_cast<int>(image)];
}

}  // namespace torv::data
