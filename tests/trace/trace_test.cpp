// The trace writer: destinations, trace file names, the group and level filter, the payload
// encoding with its "Hoppla" texts, raw records and the traced delay.

#include "trace/trace.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "link/uart.h"
#include "platform/files.h"
#include "runtime/messages.h"
#include "runtime/timing.h"
#include "trace/trace_fixture.h"

namespace {

using torv::test::read_bytes;
using torv::test::TraceTest;

// Drives the trace writer through real files in a temporary directory and checks the raw bytes or
// the decoded records. open_file() creates the file and sets the filter, a test writes, and the
// file is read back, through ids_in() where just the record numbers matter. The open file and the
// filter are global to the writer, so a loop closes its file before the next case opens one. A
// record is its number and its payload length, two bytes each with the low byte first, then the
// payload.
class TraceFileTest : public TraceTest {
protected:
    // Opens the trace file in TMP with the filter given, returning its path.
    std::string open_file(int group_mask = 1, int level = 1) {
        std::string path;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(torv::trace_file_open(path, host.own_path(), torv::kTraceToFile), 1) << out();
        torv::set_trace_filter(group_mask, level);
        return path;
    }
    std::vector<uint16_t> ids_in(const std::string& path) {
        // Closed here so that the caller can remove the file and open the next one.
        torv::trace_file_close();
        const torv::TraceDecoding d = decode_file(path);
        EXPECT_TRUE(d.ok());
        std::vector<uint16_t> ids;
        for (const auto& e : d.entries) {
            ids.push_back(e.id);
        }
        return ids;
    }
};

TEST_F(TraceFileTest, DefaultSettingsWriteNothingAnywhere) {
    std::string path;
    EXPECT_EQ(
        torv::trace_serial_init(torv::uart_trace_port(), kTraceIndex, torv::kTraceDisabled, 0, 0),
        0);
    EXPECT_EQ(torv::trace_file_open(path, host.own_path(), torv::kTraceDisabled), 0);
    torv::trace_write(torv::trc::kStartMarker, 0, 60);
    torv::trace_write(300, "%x", 0);  // would print "Hoppla" if it were encoded
    torv::trace_write_raw(torv::trc::kControlBlockSent, std::vector<uint8_t>{1, 2});
    torv::trace_end();
    EXPECT_TRUE(dir.names().empty());
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(out(), "");
    EXPECT_EQ(path, "");
}

// Numbers are tried from 00 upwards and the first unused one wins, so a gap is filled before the
// sequence is extended. Names are compared without regard to case, even on a file system where
// TRACE00.TRC and trace00.trc could exist side by side.
TEST_F(TraceFileTest, TheFirstFreeNumberIsTakenWhateverTheCaseOfTheNamesPresent) {
    struct Case {
        const char* what;
        std::vector<std::string> present;
        const char* expected;
    };
    const Case cases[] = {
        {"empty directory", {}, "trace00.trc"},
        {"trace00 to trace04 present",
         {"trace00.trc", "trace01.trc", "trace02.trc", "trace03.trc", "trace04.trc"},
         "trace05.trc"},
        {"a gap is filled", {"trace00.trc", "trace02.trc"}, "trace01.trc"},
        {"upper-case names count", {"TRACE00.TRC", "Trace01.Trc"}, "trace02.trc"},
    };
    for (const Case& c : cases) {
        torv::test::TempDir tmp;
        host.set_env("TMP", tmp.path());
        for (const auto& name : c.present) {
            tmp.touch(name);
        }
        std::string path;
        EXPECT_EQ(torv::trace_file_open(path, host.own_path(), torv::kTraceToFile), 1) << c.what;
        EXPECT_EQ(path, tmp.file(c.expected)) << c.what;
        EXPECT_TRUE(torv::trace_file_active());
        torv::trace_file_close();
        // Opening creates the file but writes no header, so a run without records leaves it empty.
        EXPECT_EQ(std::filesystem::file_size(tmp.file(c.expected)), 0u) << c.what;
    }
    EXPECT_EQ(out(), "");
}

// An existence check that follows the link would report trace00.trc as free, since its target is
// missing, and opening that name could then create the target. The link itself has to count as a
// taken name.
TEST_F(TraceFileTest, ASymbolicLinkCountsAsTakenAndIsNeverFollowed) {
    const std::string target = dir.file("elsewhere");
    std::filesystem::create_symlink(target, dir.file("trace00.trc"));  // dangling
    std::string path;
    EXPECT_EQ(torv::trace_file_open(path, host.own_path(), torv::kTraceToFile), 1);
    EXPECT_EQ(path, dir.file("trace01.trc"));
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(TraceFileTest, WithoutTmpTheFileGoesToTheProgramsDirectory) {
    // An unset TMP and an empty one are treated alike. The cast gives both list elements the same
    // type, which the loop needs to deduce its list.
    for (const char* tmp : {static_cast<const char*>(nullptr), ""}) {
        if (tmp == nullptr) {
            host.unset_env("TMP");
        } else {
            host.set_env("TMP", tmp);
        }
        torv::test::TempDir program_dir;
        std::string path;
        // The program file need not exist; the directory part of its path is what decides.
        EXPECT_EQ(torv::trace_file_open(path, program_dir.file("torv"), torv::kTraceToFile), 1);
        EXPECT_EQ(path, program_dir.file("trace00.trc"));
        torv::trace_file_close();
    }
}

TEST_F(TraceFileTest, NoFreeNameOrNoDirectorySaysSoAndTheRunGoesOn) {
    // Two digits allow 00 to 99, so these hundred files use up every name.
    for (int n = 0; n < 100; ++n) {
        dir.touch(torv::format("trace%02d.trc", n));
    }
    std::string path;
    EXPECT_EQ(torv::trace_file_open(path, host.own_path(), torv::kTraceToFile), 0);
    EXPECT_EQ(out(), torv::message_text(torv::Msg::trace_file_cannot_open));
    EXPECT_FALSE(torv::trace_file_active());

    host.clear_console();
    host.set_env("TMP", dir.file("missing"));
    EXPECT_EQ(torv::trace_file_open(path, host.own_path(), torv::kTraceToFile), 0);
    // A missing directory puts a line break before the message, which the case with no free name
    // does not have.
    EXPECT_EQ(out(), std::string("\n") + torv::message_text(torv::Msg::trace_file_cannot_open));
    // The literal is split after \x94 because a hex escape takes in every hex digit that follows,
    // and the next letter is an f.
    EXPECT_EQ(out(),
              "\nTrace-Datei kann nicht ge\x94"
              "ffnet werden! \n");
    EXPECT_EQ(path, "");
}

// The group is the high byte of the record number, and a record passes when all bits of its group
// are in the mask. With mask 5, 1280 is group 5 (4 + 1) and passes, while 1536 is group 6 (4 + 2)
// and fails because bit 2 is missing. Group 0 has no bits and so passes under masks 1 and 5.
TEST_F(TraceFileTest, GroupMaskLetsWholeGroupsPass) {
    struct Case {
        int mask;
        uint16_t id;
        bool passes;
    };
    const Case cases[] = {
        {1, 1, true},     {1, 255, true},    {1, 256, true},   {1, 511, true},  {1, 512, false},
        {1, 1025, false}, {5, 255, true},    {5, 256, true},   {5, 511, true},  {5, 512, false},
        {5, 1024, true},  {5, 1279, true},   {5, 1280, true},  {5, 1535, true}, {5, 2048, false},
        {5, 1536, false}, {64, 16385, true}, {64, 257, false},
    };
    for (const Case& c : cases) {
        const std::string path = open_file(c.mask, 1);
        torv::trace_write(c.id, " %d ", 1, 7);
        const auto ids = ids_in(path);
        EXPECT_EQ(ids.size(), c.passes ? 1u : 0u) << "mask " << c.mask << " id " << c.id;
        std::filesystem::remove(path);
    }
}

// A record is kept when its own level is not above the filter's. The mask is 0xFF because record
// 526 belongs to group 2 and would otherwise be dropped for its group.
TEST_F(TraceFileTest, TraceLevelDropsDeeperRecords) {
    struct Case {
        int level;
        std::vector<uint16_t> kept;
    };
    const Case cases[] = {
        {1, {257, 259}},
        {2, {257, 259, 269}},
        {3, {257, 259, 269, 526}},
    };
    for (const Case& c : cases) {
        const std::string path = open_file(0xFF, c.level);
        torv::trace_write(torv::trc::kStartMarker, 0, 60);              // level 0
        torv::trace_write(torv::trc::kUpdateState, "TestSwSenden");     // level 1
        torv::trace_write(torv::trc::kExitCode, 200);                   // level 2
        torv::trace_write(torv::trc::kBlockSent, 0xFF, 0xFF, 0xFF, 5);  // level 3
        EXPECT_EQ(ids_in(path), c.kept) << "level " << c.level;
        std::filesystem::remove(path);
    }
}

// %d takes two bytes, %l four and %f the eight of a double, each with the low byte first. Each
// character of a string is XORed with the mask, and so is its closing zero, which is why an empty
// string encodes as the mask itself. Blanks in the format add nothing.
TEST_F(TraceFileTest, PayloadEncodingByConversion) {
    const uint8_t m = torv::kTraceStringMask;
    struct Case {
        const char* format;
        std::vector<torv::FmtArg> args;
        std::vector<uint8_t> payload;
    };
    const Case cases[] = {
        {" %d %s ", {7, "AB"}, {0x07, 0x00, uint8_t('A' ^ m), uint8_t('B' ^ m), m}},
        {"%c", {'y'}, {'y'}},
        {" %d ", {-1}, {0xFF, 0xFF}},
        {" %d ", {0x12345}, {0x45, 0x23}},  // 16 bits of the value
        {" %l ", {0x12345678}, {0x78, 0x56, 0x34, 0x12}},
        {" %f ", {57.6}, {0xCD, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x4C, 0x40}},
        {" %s ", {""}, {m}},
        {"", {}, {}},
        {"  ", {}, {}},
        {" %d %d ", {5}, {0x05, 0x00, 0x00, 0x00}},  // a missing value encodes as 0
    };
    for (const Case& c : cases) {
        const std::string path = open_file(1, 1);
        torv::trace_write_args(259, c.format, 1, c.args);
        torv::trace_file_close();
        // Record 259 is 0x0103, hence 03 01; the payloads here are short, so the high byte of the
        // length is 0.
        std::vector<uint8_t> expected = {0x03, 0x01, static_cast<uint8_t>(c.payload.size()), 0};
        expected.insert(expected.end(), c.payload.begin(), c.payload.end());
        EXPECT_EQ(read_bytes(path), expected) << '"' << c.format << '"';
        std::filesystem::remove(path);
    }
    EXPECT_EQ(out(), "");
}

// A % followed by an unknown letter, or by nothing, prints the text with a colon; a stray
// character outside a conversion prints it without. The valid conversions around it are still
// encoded, so "a%d" yields two bytes.
TEST_F(TraceFileTest, UnknownConversionsSayHopplaAndTheRecordIsStillWritten) {
    struct Case {
        const char* format;
        const char* printed;
        std::size_t payload;
    };
    const Case cases[] = {
        {"%x", "Hoppla: \n", 0},
        {" %ld ", "Hoppla\n", 4},  // %l, then a stray d
        {"a%d", "Hoppla\n", 2},
        {" %d %", "Hoppla: \n", 2},
    };
    for (const Case& c : cases) {
        host.clear_console();
        const std::string path = open_file(1, 1);
        torv::trace_write(259, c.format, 1, 9, 9);
        torv::trace_file_close();
        EXPECT_EQ(out(), c.printed) << c.format;
        const auto bytes = read_bytes(path);
        // Asserted, because the next check indexes into the bytes.
        ASSERT_EQ(bytes.size(), 4 + c.payload) << c.format;
        EXPECT_EQ(bytes[2], c.payload);
        std::filesystem::remove(path);
    }
}

// The string gives way, not the number after it: 4 header bytes, 249 characters, the closing zero
// and 2 bytes for 4711 make 256, the largest record.
TEST_F(TraceFileTest, ALongStringIsCutSoThatTheRecordFitsAndDecodes) {
    const std::string path = open_file(0xFF, 2);
    const std::string name(300, 'n');
    torv::trace_write(torv::trc::kTswFile, name, 4711);  // " %s  %d "
    torv::trace_file_close();
    const auto bytes = read_bytes(path);
    EXPECT_EQ(bytes.size(), torv::kTraceMaxRecordBytes);
    const torv::TraceDecoding d = decode_file(path);
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.entries.size(), 1u);
    ASSERT_EQ(d.entries[0].values.size(), 2u);
    EXPECT_EQ(d.entries[0].values[0].text, name.substr(0, 249));
    EXPECT_EQ(d.entries[0].values[1].number, 4711u);
}

TEST_F(TraceFileTest, RawRecordsGoToTheFileUnfilteredAndUnmasked) {
    const std::vector<uint8_t> block = {0x02, 0x32, 0x09};
    torv::trace_write_raw(torv::trc::kControlBlockSent, block);  // no file yet: nothing

    const std::string path = open_file(1, 0);  // group 2 and every level filtered out
    torv::trace_write_raw(torv::trc::kControlBlockSent, block);
    torv::trace_write(torv::trc::kLinkByteSent, 6);  // filtered
    // Read while the file is still open, so the record has to reach it without waiting for the
    // close. 1D 02 is record 541, and the data follows unchanged.
    EXPECT_EQ(read_bytes(path), (std::vector<uint8_t>{0x1D, 0x02, 0x03, 0x00, 0x02, 0x32, 0x09}));

    torv::trace_file_close();
    torv::trace_file_close();  // closing twice does nothing
    torv::trace_write_raw(torv::trc::kControlBlockSent, block);
    torv::trace_write(torv::trc::kStartMarker, 0, 60);
    EXPECT_EQ(read_bytes(path).size(), 7u);
    EXPECT_EQ(platform::open_file_count(), 0u);
}

// Record 302 is in group 1, so mask 1 lets it through; its value is the delay in milliseconds.
TEST_F(TraceFileTest, TracedDelayWaitsThenWritesRecord302) {
    const std::string path = open_file(1, 1);
    const double before = now_ms();
    torv::delay_ms_traced(20);
    EXPECT_GE(now_ms() - before, 20.0);
    torv::trace_file_close();
    const torv::TraceDecoding d = decode_file(path);
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].id, 302);
    EXPECT_EQ(d.entries[0].values.at(0).number, 20u);
}

}  // namespace
