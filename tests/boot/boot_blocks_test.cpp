// The boot-block selection: the table by family, ASIC, rate and cable, BOT_FILES replacing or
// adding blocks by index, and the E-Plix families left alone.

#include "boot/boot_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/temp_dir.h"

namespace {

using torv::BootBlockList;

// An entry without data becomes an empty vector, so a comparison fails cleanly instead of reading
// through a null pointer.
std::vector<uint8_t> bytes_of(const torv::BootBlock& b) {
    return b.data == nullptr ? std::vector<uint8_t>{}
                             : std::vector<uint8_t>(b.data, b.data + b.length);
}

class SelectBootBlocksTest : public torv::test::FilesTest {
protected:
    // The list the settings leave with BOT_FILES `index` (1..10) naming `file`.
    static BootBlockList list_with_file(int index, const std::string& file) {
        // BOT_FILES counts from 1 and the array from 0, so index 7 goes into bot_files[6]. The
        // list is built from the settings alone; no block has been selected yet.
        torv::Settings s;
        s.bot_files[static_cast<std::size_t>(index - 1)] = {file, 1};
        return torv::boot_block_list(s);
    }
};

// Runs each combination on a fresh list and checks the count, the names, the bytes and the trace.
// The trace must hold the table's id first and then one 1028 line per block, in list order.
TEST_F(SelectBootBlocksTest, ChoosesTheTableByFamilyAsicRateAndCable) {
    struct Case {
        int family, double_rate, asic, boot_box;
        std::string table;  // its trace id
        std::vector<std::string> blocks;
    };
    // Between the rows the ASIC changes the first block, and the rate and cable the fourth. For
    // example, family 1 at single rate with ASIC 1 and boot_box 0 gives V4BOT1ST and V4BOT4TRACE
    // under id 1093.
    const Case cases[] = {
        {0, 0, 0, 1, "1073", {"BOT1", "BOT2", "BOT3", "BOT4"}},
        {0, 1, 0, 0, "1074", {"BOT1", "BOT2", "BOT3", "BOT4DBL"}},
        {0, 0, 1, 0, "1075", {"BOT1ST", "BOT2", "BOT3", "BOT4"}},
        {0, 1, 1, 1, "1076", {"BOT1ST", "BOT2", "BOT3", "BOT4DBL"}},
        {1, 0, 0, 1, "1087", {"V4BOT1", "V4BOT2", "V4BOT3", "V4BOT4"}},
        {2, 0, 0, 0, "1094", {"V4BOT1", "V4BOT2", "V4BOT3", "V4BOT4TRACE"}},
        // At double rate the cable does not matter.
        {1, 1, 0, 0, "1088", {"V4BOT1", "V4BOT2", "V4BOT3", "V4BOT4FAST"}},
        {2, 0, 1, 1, "1089", {"V4BOT1ST", "V4BOT2", "V4BOT3", "V4BOT4"}},
        {1, 0, 1, 0, "1093", {"V4BOT1ST", "V4BOT2", "V4BOT3", "V4BOT4TRACE"}},
        {2, 1, 1, 1, "1090", {"V4BOT1ST", "V4BOT2", "V4BOT3", "V4BOT4FAST"}},
        // Only 1 is the Mosbruck ASIC; an unresolved type takes the Lindhaven blocks.
        {1, 0, 2, 1, "1087", {"V4BOT1", "V4BOT2", "V4BOT3", "V4BOT4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << ", double " << c.double_rate
                                        << ", ASIC " << c.asic << ", boot box " << c.boot_box);
        // Restarted for each case, so that the lines compared at the end belong to this selection
        // alone.
        start_trace();
        BootBlockList list;
        EXPECT_EQ(torv::SelectBootBlocks(list, 10, c.double_rate, c.asic, c.boot_box, c.family), 4);
        std::vector<std::string> expected_trace{c.table};
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            EXPECT_EQ(list[i].name, c.blocks[i]);
            EXPECT_EQ(list[i].present, 1);
            EXPECT_EQ(bytes_of(list[i]), torv::test::built_in_block(c.blocks[i]));
            EXPECT_FALSE(torv::boot_block_from_file(static_cast<int>(i)));
            expected_trace.push_back("1028 \"" + c.blocks[i] + "\"");
        }
        // A table fills the first four entries; those behind them must stay absent.
        for (std::size_t i = 4; i < list.size(); ++i) {
            EXPECT_EQ(list[i].present, 0) << i;
        }
        EXPECT_EQ(trace_lines(), expected_trace);
    }
}

// The setting's index decides the outcome: 2 falls on a table block and takes its place, while 7
// lies beyond the four and is added.
TEST_F(SelectBootBlocksTest, ABootFileReplacesABlockByIndexOrAddsOneAfterThem) {
    const std::vector<uint8_t> file(100, 0x5C);
    put_file("mine.bot", file);
    struct Case {
        int index;  // BOT_FILES index
        std::vector<std::string> names;
        // Counts the entries in use, not the highest index: with BOT_FILES 7 the result is 5,
        // although entries 5 and 6 are gaps.
        uint16_t count;
    };
    const Case cases[] = {
        {2, {"BOT1", "MINE.BOT", "BOT3", "BOT4"}, 4},
        {7, {"BOT1", "BOT2", "BOT3", "BOT4", "", "", "MINE.BOT"}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "BOT_FILES " << c.index);
        start_trace();
        BootBlockList list = list_with_file(c.index, "MINE.BOT");
        EXPECT_EQ(torv::SelectBootBlocks(list, 10, 0, 0, 1, 0), c.count);
        std::vector<std::string> expected_trace{"1073"};
        // An empty name stands for a gap, which must be absent and leave no trace line. Blocks
        // from a file are traced as 1027, built-in ones as 1028.
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(list[i].name, c.names[i]) << i;
            EXPECT_EQ(list[i].present, c.names[i].empty() ? 0 : 1) << i;
            const bool from_file = c.names[i] == "MINE.BOT";
            EXPECT_EQ(torv::boot_block_from_file(static_cast<int>(i)), from_file) << i;
            if (from_file) {
                EXPECT_EQ(bytes_of(list[i]), file);
                expected_trace.push_back("1027 \"MINE.BOT\"");
            } else if (!c.names[i].empty()) {
                expected_trace.push_back("1028 \"" + c.names[i] + "\"");
            }
        }
        EXPECT_EQ(trace_lines(), expected_trace);

        // After the boot the file's bytes are given back; the built-in blocks stay.
        torv::ReleaseBootFiles(list);
        // Both pointers of the file's entry must be null after the release, so nothing can still
        // reach the freed bytes, and the entry no longer counts as coming from a file. Entry 0
        // shows that built-in data is untouched.
        const auto file_entry = static_cast<std::size_t>(c.index - 1);
        EXPECT_EQ(list[file_entry].data, nullptr);
        EXPECT_EQ(list[file_entry].file_buffer, nullptr);
        EXPECT_FALSE(torv::boot_block_from_file(c.index - 1));
        EXPECT_EQ(bytes_of(list[0]), torv::test::built_in_block("BOT1"));
    }
}

// For these families the selection must return 0 before it touches the list, the file or the
// trace. Naming a file that does not exist makes an attempted load visible as a program exit.
TEST_F(SelectBootBlocksTest, EplixFamiliesAndFamiliesWithoutABootLeaveTheListAlone) {
    for (const int family : {3, 4, 5, 6}) {
        start_trace();
        // The file is not there: it would end the program if it were loaded.
        BootBlockList list = list_with_file(3, "NONE.BOT");
        std::optional<int> exit;
        // Starts at 99 so that the 0 expected below can only come from the call.
        uint16_t count = 99;
        // The call runs inside exit_code_of, so an exit would be reported as a code; nullopt means
        // that the function returned normally.
        exit = exit_code_of([&] { count = torv::SelectBootBlocks(list, 10, 1, 1, 0, family); });
        EXPECT_EQ(exit, std::nullopt) << family;
        EXPECT_EQ(count, 0) << family;
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Entry 2 is BOT_FILES 3. It is present because the settings named it, yet its data is
            // null: present alone does not mean that the bytes are loaded.
            EXPECT_EQ(list[i].present, i == 2 ? 1 : 0) << family;
            EXPECT_EQ(list[i].data, nullptr) << family;
        }
        EXPECT_EQ(list[2].name, "NONE.BOT");
        // Not even a table id may be traced, since no table is chosen.
        EXPECT_TRUE(trace_lines().empty()) << family;
    }
}

}  // namespace
