#include "boot/boot_blocks.h"

#include <algorithm>

#include "data/phone_code.h"
#include "files/boot_families.h"
#include "trace/trace.h"

namespace torv {
namespace {

// Entries 1 to 4 of a selection table; entries 5 to 10 of every table are empty, so that only
// BOT_FILES adds blocks there.
constexpr int kTableBlocks = 4;

struct SelectionTable {
    const TraceRecord* id;
    data::NamedBlock blocks[kTableBlocks];
};

const SelectionTable kPlixLindhaven{
    &trc::kBootTableLindhaven,
    {{"BOT1", data::BOT1}, {"BOT2", data::BOT2}, {"BOT3", data::BOT3}, {"BOT4", data::BOT4}}};
const SelectionTable kPlixLindhavenDouble{
    &trc::kBootTableLindhavenDouble,
    {{"BOT1", data::BOT1}, {"BOT2", data::BOT2}, {"BOT3", data::BOT3}, {"BOT4DBL", data::BOT4DBL}}};
const SelectionTable kPlixMosbruck{
    &trc::kBootTableMosbruck,
    {{"BOT1ST", data::BOT1ST}, {"BOT2", data::BOT2}, {"BOT3", data::BOT3}, {"BOT4", data::BOT4}}};
const SelectionTable kPlixMosbruckDouble{&trc::kBootTableMosbruckDouble,
                                         {{"BOT1ST", data::BOT1ST},
                                          {"BOT2", data::BOT2},
                                          {"BOT3", data::BOT3},
                                          {"BOT4DBL", data::BOT4DBL}}};
const SelectionTable kV4LindhavenBox{&trc::kBootTableV4LindhavenBox,
                                     {{"V4BOT1", data::V4BOT1},
                                      {"V4BOT2", data::V4BOT2},
                                      {"V4BOT3", data::V4BOT3},
                                      {"V4BOT4", data::V4BOT4}}};
const SelectionTable kV4LindhavenCable{&trc::kBootTableV4LindhavenCable,
                                       {{"V4BOT1", data::V4BOT1},
                                        {"V4BOT2", data::V4BOT2},
                                        {"V4BOT3", data::V4BOT3},
                                        {"V4BOT4TRACE", data::V4BOT4TRACE}}};
const SelectionTable kV4LindhavenDouble{&trc::kBootTableV4LindhavenDouble,
                                        {{"V4BOT1", data::V4BOT1},
                                         {"V4BOT2", data::V4BOT2},
                                         {"V4BOT3", data::V4BOT3},
                                         {"V4BOT4FAST", data::V4BOT4FAST}}};
const SelectionTable kV4MosbruckBox{&trc::kBootTableV4MosbruckBox,
                                    {{"V4BOT1ST", data::V4BOT1ST},
                                     {"V4BOT2", data::V4BOT2},
                                     {"V4BOT3", data::V4BOT3},
                                     {"V4BOT4", data::V4BOT4}}};
const SelectionTable kV4MosbruckCable{&trc::kBootTableV4MosbruckCable,
                                      {{"V4BOT1ST", data::V4BOT1ST},
                                       {"V4BOT2", data::V4BOT2},
                                       {"V4BOT3", data::V4BOT3},
                                       {"V4BOT4TRACE", data::V4BOT4TRACE}}};
const SelectionTable kV4MosbruckDouble{&trc::kBootTableV4MosbruckDouble,
                                       {{"V4BOT1ST", data::V4BOT1ST},
                                        {"V4BOT2", data::V4BOT2},
                                        {"V4BOT3", data::V4BOT3},
                                        {"V4BOT4FAST", data::V4BOT4FAST}}};

constexpr int16_t kMosbruck = kAsicMosbruck;

// The Plix tables by ASIC and rate; the V4 tables also by the cable, which matters only at the
// normal rate.
const SelectionTable& choose_table(int double_rate, int asic_type, int boot_box,
                                   BootBlockTables tables) {
    const bool mosbruck = asic_type == kMosbruck;
    if (tables == BootBlockTables::Plix) {
        if (double_rate != 0) {
            return mosbruck ? kPlixMosbruckDouble : kPlixLindhavenDouble;
        }
        return mosbruck ? kPlixMosbruck : kPlixLindhaven;
    }
    if (double_rate != 0) {
        return mosbruck ? kV4MosbruckDouble : kV4LindhavenDouble;
    }
    if (boot_box != 0) {
        return mosbruck ? kV4MosbruckBox : kV4LindhavenBox;
    }
    return mosbruck ? kV4MosbruckCable : kV4LindhavenCable;
}

std::array<bool, kBotFileCount> g_from_file{};

}  // namespace

BootBlockList boot_block_list(const Settings& settings) {
    BootBlockList list;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const BotFile& file = settings.bot_files[i];
        if (file.given != 0 && file.name) {
            list[i].name = *file.name;
            list[i].present = 1;
        }
    }
    return list;
}

uint16_t SelectBootBlocks(std::span<BootBlock> list, int entries, int double_rate, int asic_type,
                          int boot_box, int boot_family) {
    const BootBlockTables tables = boot_family_row(boot_family).boot_blocks;
    if (tables == BootBlockTables::None) {
        return 0;  // E-Plix phones take their blocks from the E-Plix boot
    }
    g_from_file.fill(false);
    const SelectionTable& table = choose_table(double_rate, asic_type, boot_box, tables);
    trace_write(*table.id);
    const int n = std::clamp(entries, 0, std::min(static_cast<int>(list.size()), kBotFileCount));
    uint16_t count = 0;
    for (int i = 0; i < n; ++i) {
        BootBlock& entry = list[static_cast<std::size_t>(i)];
        if (entry.present != 0) {
            trace_write(trc::kBootFileLoaded, entry.name);
            LoadBootFile(entry);
            g_from_file[static_cast<std::size_t>(i)] = true;
            ++count;
        } else if (i < kTableBlocks) {
            const data::NamedBlock& built_in = table.blocks[i];
            entry.name = built_in.name;
            entry.data = built_in.bytes.data();
            entry.length = static_cast<uint16_t>(built_in.bytes.size());
            entry.present = 1;
            trace_write(trc::kBootBlockBuiltIn, entry.name);
            ++count;
        }
    }
    return count;
}

bool boot_block_from_file(int index) {
    return index >= 0 && index < kBotFileCount && g_from_file[static_cast<std::size_t>(index)];
}

void ReleaseBootFiles(std::span<BootBlock> list) {
    for (std::size_t i = 0; i < list.size() && i < g_from_file.size(); ++i) {
        if (g_from_file[i]) {
            list[i].file_buffer.reset();
            list[i].data = nullptr;
            list[i].length = 0;
            g_from_file[i] = false;
        }
    }
}

void reset_boot_blocks() {
    g_from_file.fill(false);
}

}  // namespace torv
