// The data-area half of the XBI reader: passes over plain and appended images block by block, the
// reserve rule, destroyed records named by their offset, progress, record files, the trace hook.

#include "files/xbi_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/xbi.h"
#include "files/xbi_image.h"

namespace torv::test {
namespace {

// Buffers in these tests hold the read size plus these 70 bytes, and the same number decides where
// a block ends: unless the data itself ends in the block, a record is begun only while more than
// 70 bytes of the read remain. The longest records built here take 71 bytes, so one begun under
// that rule is still complete.
constexpr uint16_t kReserve = 70;

// `count` records of `size` data bytes at consecutive addresses from 0x10000.
Bytes records(std::size_t count, std::size_t size = 64) {
    // A record is five bytes longer than its data: three for the address, one for the length and
    // one for the check. With the default size record n therefore starts at offset n * 69, and the
    // offsets expected by the tests depend on that.
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes data(size);
        for (std::size_t j = 0; j < size; ++j) {
            // The value wraps to a byte. The factor 7 gives neighbouring records different
            // contents, so a lost, repeated or swapped record shows up when whole data areas are
            // compared.
            data[j] = static_cast<uint8_t>(i * 7 + j);
        }
        const Bytes r = data_record(static_cast<uint32_t>(0x10000 + i * size), data);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// What one ReadXbiBlock call gave back. `more` is 1 while another block is to follow and 0 on the
// last one; `bytes` holds whole good records only, also when `result` reports a failure.
struct Block {
    int16_t result;
    uint16_t more;
    Bytes bytes;
    uint16_t records;
};

class XbiDataTest : public XbiFileTest {
protected:
    Bytes header() { return image().record(kTagXbiVersion, {0, 99}).end().bytes(); }
    Bytes plain(const Bytes& data) { return cat({header(), data}); }

    // Reads the next block of the pass that InitXbiFileInfo began. The position is kept by the
    // reader, not here, so the order of calls decides which records come back.
    Block block(const std::string& name, uint16_t read_size, XbiProgress progress = nullptr) {
        // The reserve comes on top of the read size. The 0xEE fill makes bytes that are counted
        // but never written differ from the expected data.
        std::vector<uint8_t> buffer(read_size + kReserve, 0xEE);
        Block b{};
        uint16_t bytes = 0;
        b.result = ReadXbiBlock(name, buffer.data(), read_size, kReserve, progress, b.more, bytes,
                                b.records);
        b.bytes.assign(buffer.begin(), buffer.begin() + bytes);
        return b;
    }

    // Every block of a pass, up to the last or the first failure.
    std::vector<Block> pass(const std::string& name, uint16_t read_size,
                            XbiProgress progress = nullptr) {
        // InitXbiFileInfo comes first because it sets the reader back to the first record. The
        // limit of 10000 blocks ends the loop even if the reader never reports a last block.
        std::vector<Block> blocks;
        EXPECT_EQ(InitXbiFileInfo(name), 0) << xbi_error_text();
        do {
            blocks.push_back(block(name, read_size, progress));
        } while (blocks.back().result == 0 && blocks.back().more == 1 && blocks.size() < 10000);
        return blocks;
    }

    static Bytes joined(const std::vector<Block>& blocks) {
        Bytes out;
        for (const Block& b : blocks) {
            out.insert(out.end(), b.bytes.begin(), b.bytes.end());
        }
        return out;
    }
};

TEST_F(XbiDataTest, APassDeliversEveryRecordOnceOverManyBlocks) {
    const Bytes data = records(40);  // 40 records of 69 bytes
    write("t.xbi", plain(data));
    const std::vector<Block> blocks = pass("t.xbi", 300);
    ASSERT_EQ(blocks.back().result, 0);
    // Four records fit a block, so 40 records need ten. The tenth starts at 36 * 69 = 2484 and
    // finds only 276 bytes, less than the 300 asked for, so it is known to be the last and the
    // reserve rule no longer holds back its fourth record.
    EXPECT_EQ(blocks.size(), 10u);
    // A record that would reach into the reserve is left for the next block, which starts with
    // it: the blocks put together are the data area, each record once.
    EXPECT_EQ(joined(blocks), data);
    unsigned total = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].more, i + 1 < blocks.size() ? 1 : 0);
        EXPECT_EQ(blocks[i].bytes.size() % 69, 0u);
        total += blocks[i].records;
    }
    EXPECT_EQ(total, 40u);
    // 300 bytes: records start while more than 70 bytes remain, at 0, 69, 138 and 207.
    EXPECT_EQ(blocks[0].records, 4);
}

TEST_F(XbiDataTest, AnEndRecordIsAnOrdinaryRecord) {
    // The six bytes are a complete record: address FF FF FF, length 1, one data byte 4 and the
    // check byte, which equals the exclusive-or of the five bytes before it. It has to be
    // delivered and counted like the other two.
    const Bytes data = cat({records(2), {0xFF, 0xFF, 0xFF, 0x01, 0x04, 0xFA}});
    write("t.xbi", plain(data));
    const std::vector<Block> blocks = pass("t.xbi", 60000);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].result, 0);
    EXPECT_EQ(blocks[0].records, 3);
    EXPECT_EQ(blocks[0].bytes, data);
}

TEST_F(XbiDataTest, ADestroyedRecordIsNamedByItsOffsetOverAllBlocks) {
    Bytes data = records(40);
    // Byte 10 lies behind the four leading bytes, so address and length stay intact and only the
    // check can find the change. Record 25 starts at 25 * 69 = 1725. Six blocks deliver records 0
    // to 23, and the seventh delivers record 24 before it fails, so the reported offset must count
    // from the start of the data area and not of the block.
    data[25 * 69 + 10] ^= 0x01;  // record 25 no longer checks
    write("t.xbi", plain(data));
    const std::vector<Block> blocks = pass("t.xbi", 300);
    const Block& last = blocks.back();
    EXPECT_EQ(last.result, 5);
    EXPECT_EQ(xbi_error_text(), "\nDie Datei ist ab Daten-Byte 1725 zerstoert!");
    // The block gives out the good records before the destroyed one.
    EXPECT_EQ(joined(blocks), Bytes(data.begin(), data.begin() + 25 * 69));
    EXPECT_EQ(platform::open_file_count(), 0u);
}

TEST_F(XbiDataTest, TrailingBytesThatAreNoRecordDestroyThePlainFile) {
    // Three records end at 3 * 69 = 207, the offset at which the two stray bytes are reported.
    write("t.xbi", plain(cat({records(3), {0x01, 0x02}})));
    const std::vector<Block> blocks = pass("t.xbi", 60000);
    EXPECT_EQ(blocks.back().result, 5);
    EXPECT_EQ(xbi_error_text(), "\nDie Datei ist ab Daten-Byte 207 zerstoert!");
}

TEST_F(XbiDataTest, TheTrailerOfAnAppendedImageIsNeverTakenForData) {
    const Bytes data = records(40);
    write("torv", appended(Bytes(1000, 0x90), plain(data)));
    // With each of these sizes the last read could reach over the trailer. For 300, the last block
    // has 276 data bytes left, and 276 + 13 is still below 300, so the reader must stop at
    // data_end and not at the end of the file.
    for (const uint16_t read_size : {60000, 300, 1000}) {
        const std::vector<Block> blocks = pass("torv", read_size);
        EXPECT_EQ(blocks.back().result, 0) << read_size;
        EXPECT_EQ(joined(blocks), data) << read_size;
    }
    // This is what the last InitXbiFileInfo call found out. The trailer is a four-byte length and
    // the nine-byte marker, 13 bytes together, and the image starts right behind the 1000 carrier
    // bytes.
    const XbiFileInfo& info = xbi_file_info();
    EXPECT_EQ(info.appended, 1);
    EXPECT_EQ(info.trailer_size, 13);
    EXPECT_EQ(info.image_start, 1000u);
    EXPECT_EQ(info.data_start, 1000u + header().size());
    EXPECT_EQ(info.data_end, info.file_size - 13);
}

TEST_F(XbiDataTest, ARecordReachingIntoTheTrailerIsDestroyed) {
    // The last record claims two bytes more than the data area holds: they would be the first
    // two bytes of the length field.
    Bytes data = records(2);
    // Byte 3 of a record is its length. The second record now runs to 69 + 4 + 66 + 1 = 140, while
    // the data area ends at 138.
    data[69 + 3] = 66;
    write("torv", appended(Bytes(10, 0x90), plain(data)));
    const std::vector<Block> blocks = pass("torv", 60000);
    EXPECT_EQ(blocks.back().result, 5);
    EXPECT_EQ(xbi_error_text(), "\nDie Datei ist ab Daten-Byte 69 zerstoert!");
}

TEST_F(XbiDataTest, ABlockThatEndsExactlyWithTheDataLeavesAnEmptyLastBlock) {
    // 71-byte records: with a read size of 142 both records fit while more than 70 bytes remain,
    // so the block takes all the data and the next read finds the end of the file at once.
    const Bytes data = records(2, 66);
    write("t.xbi", plain(data));
    const std::vector<Block> blocks = pass("t.xbi", 142);
    // The first read gets all 142 bytes it asked for and so cannot tell that nothing follows; it
    // reports more = 1. A caller must accept a last block with no records as success.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].records, 2);
    EXPECT_EQ(blocks[1].result, 0);
    EXPECT_EQ(blocks[1].more, 0);
    EXPECT_EQ(blocks[1].records, 0);
    EXPECT_EQ(joined(blocks), data);
}

TEST_F(XbiDataTest, ReadXbiBlockNeedsTheFileInformation) {
    write("t.xbi", plain(records(2)));
    // Result 7 means that no file information is held. The test expects to start without any, and
    // an InitXbiFileInfo call that fails, with 3 or with 4, does not provide it either.
    EXPECT_EQ(block("t.xbi", 1000).result, 7);
    write("bad.xbi", bytes_of("this is not an image at all"));
    EXPECT_EQ(InitXbiFileInfo("bad.xbi"), 3);
    EXPECT_EQ(block("t.xbi", 1000).result, 7);
    EXPECT_EQ(InitXbiFileInfo("missing.xbi"), 4);
    EXPECT_EQ(block("t.xbi", 1000).result, 7);
}

TEST_F(XbiDataTest, AFileGoneBetweenBlocksIsAnOpenError) {
    write("t.xbi", plain(records(20)));
    ASSERT_EQ(InitXbiFileInfo("t.xbi"), 0);
    // The file goes away after its information was read. The name is looked up again for the
    // block, so holding valid information does not protect against this error.
    std::filesystem::remove(dir / "t.xbi");
    EXPECT_EQ(block("t.xbi", 300).result, 3);
    EXPECT_EQ(xbi_error_text(), "\naccess: Das File t.xbi wurde nicht gefunden!");
}

TEST_F(XbiDataTest, ANewPassStartsAtTheFirstRecord) {
    Bytes data = records(40);
    write("t.xbi", plain(data));
    ASSERT_EQ(InitXbiFileInfo("t.xbi"), 0);
    // This takes records 0 to 3. If InitXbiFileInfo did not reset the position, the pass below
    // would begin with record 4.
    ASSERT_EQ(block("t.xbi", 300).result, 0);  // a pass given up after its first block
    const std::vector<Block> blocks = pass("t.xbi", 300);
    EXPECT_EQ(joined(blocks), data);
    // And after a complete pass, the next one starts over too.
    EXPECT_EQ(joined(pass("t.xbi", 300)), data);
}

// The progress callback gets no context argument, so its calls are collected in a global that a
// test must clear before use.
std::vector<std::pair<uint32_t, uint32_t>> g_progress;
void record_progress(uint32_t total, uint32_t consumed) {
    g_progress.emplace_back(total, consumed);
}

TEST_F(XbiDataTest, ProgressIsReportedOnlyWhenTheWholePercentageGrows) {
    g_progress.clear();
    write("t.xbi", plain(records(1000)));  // 69,000 bytes
    const std::vector<Block> blocks = pass("t.xbi", 6000, &record_progress);
    ASSERT_EQ(blocks.back().result, 0);
    ASSERT_FALSE(g_progress.empty());
    // 1000 records over 100 percent: one call per whole percent, and one more at the end.
    EXPECT_EQ(g_progress.size(), 101u);
    uint32_t last_percent = 0;
    // The closing call is left out because it repeats 100 percent and would break the strict
    // growth.
    for (std::size_t i = 0; i + 1 < g_progress.size(); ++i) {
        EXPECT_EQ(g_progress[i].first, 69000u);
        const uint32_t percent = g_progress[i].second * 100 / 69000;
        EXPECT_GT(percent, last_percent);
        last_percent = percent;
    }
    EXPECT_EQ(g_progress.back(), (std::pair<uint32_t, uint32_t>{69000, 69000}));
}

// --- record files ---------------------------------------------------------------------------

struct RecordFileCase {
    // `bytes` and `records` count the good records before the first fault, and the fault's offset
    // equals `bytes`. A null `diagnostic` means that the error text is not compared.
    const char* name;
    Bytes content;
    int16_t result;
    uint32_t bytes;
    uint32_t records;
    const char* diagnostic;
};

class RecordFile : public XbiDataTest, public ::testing::WithParamInterface<RecordFileCase> {};

TEST_P(RecordFile, IsReadWhole) {
    write("tsw.bin", GetParam().content);
    std::vector<uint8_t> buffer(GetParam().content.size() + kReserve);
    // Both start at 99 so that a result left unset is noticed, above all where 0 is expected.
    uint32_t bytes = 99;
    uint32_t count = 99;
    EXPECT_EQ(ReadRecordFile("tsw.bin", buffer.data(), static_cast<uint16_t>(buffer.size()),
                             kReserve, bytes, count),
              GetParam().result);
    EXPECT_EQ(bytes, GetParam().bytes);
    EXPECT_EQ(count, GetParam().records);
    if (GetParam().diagnostic != nullptr) {
        EXPECT_EQ(xbi_error_text(), GetParam().diagnostic);
    }
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + bytes),
              Bytes(GetParam().content.begin(), GetParam().content.begin() + bytes));
}

// Flips one bit; `at` throws if the position lies outside the bytes.
Bytes corrupted(Bytes b, std::size_t at) {
    b.at(at) ^= 0x40;
    return b;
}

Bytes without_last(Bytes b) {
    b.pop_back();
    return b;
}

// Records of 32 data bytes take 37. In "destroyed", 4 * 37 + 36 is the check byte of record 4,
// which starts at 148. "cut_off" loses the last byte of the third record, which starts at 74. An
// empty file is a fault at offset 0, not an empty success. "past_32767" needs offset 900 * 37 =
// 33300 printed as a positive number, although it exceeds a signed 16-bit value.
INSTANTIATE_TEST_SUITE_P(
    Files, RecordFile,
    ::testing::Values(RecordFileCase{"good", records(10, 32), 0, 370, 10, nullptr},
                      RecordFileCase{"destroyed", corrupted(records(10, 32), 4 * 37 + 36), 3, 148,
                                     4, "\nDie Datei ist ab Daten-Byte 148 zerstoert!"},
                      RecordFileCase{"cut_off", without_last(records(3, 32)), 3, 74, 2,
                                     "\nDie Datei ist ab Daten-Byte 74 zerstoert!"},
                      RecordFileCase{
                          "empty", {}, 3, 0, 0, "\nDie Datei ist ab Daten-Byte 0 zerstoert!"},
                      RecordFileCase{"past_32767", corrupted(records(1000, 32), 900 * 37), 3, 33300,
                                     900, "\nDie Datei ist ab Daten-Byte 33300 zerstoert!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XbiDataTest, AMissingRecordFileIsAnOpenError) {
    uint8_t buffer[100];
    uint32_t bytes = 0;
    uint32_t count = 0;
    EXPECT_EQ(ReadRecordFile("none.bin", buffer, sizeof buffer, kReserve, bytes, count), 1);
    EXPECT_EQ(xbi_error_text(), "\naccess: Das File none.bin wurde nicht gefunden!");
}

// --- record check ---------------------------------------------------------------------------

TEST(CheckDataRecord, NeedsTheWholeRecordAndItsCheckByte) {
    const Bytes good = data_record(0x123456, {1, 2, 3});
    // Three data bytes and the five others make 8. A failed check sets the size to 0, so a caller
    // cannot step on by an old value.
    uint16_t size = 99;
    EXPECT_TRUE(CheckDataRecord(good.data(), good.size(), size));
    EXPECT_EQ(size, 8);
    EXPECT_FALSE(CheckDataRecord(good.data(), good.size() - 1, size));
    EXPECT_EQ(size, 0);
    // Four bytes include the length but cannot hold the check byte. The smallest valid record is
    // five bytes long and has no data, as the last case shows.
    EXPECT_FALSE(CheckDataRecord(good.data(), 4, size));
    const Bytes bad = corrupted(good, 7);
    EXPECT_FALSE(CheckDataRecord(bad.data(), bad.size(), size));
    const Bytes empty = data_record(0, {});
    EXPECT_TRUE(CheckDataRecord(empty.data(), empty.size(), size));
    EXPECT_EQ(size, 5);
}

// --- trace ----------------------------------------------------------------------------------

struct TraceRecord {
    // Owns copies of the format and the text, so an entry stays valid after the hook has returned.
    // Numbers keep their order; of several texts only the last would remain.
    uint16_t id;
    std::string format;
    uint16_t level;
    std::vector<int64_t> numbers;
    std::string text;
};
std::vector<TraceRecord> g_trace;

void record_trace(uint16_t id, const char* format, uint16_t level, std::span<const FmtArg> values) {
    TraceRecord r{id, format, level, {}, {}};
    for (const FmtArg& v : values) {
        if (v.kind() == FmtArg::Kind::Text) {
            r.text = v.text();
        } else {
            r.numbers.push_back(v.as_signed());
        }
    }
    g_trace.push_back(r);
}
void other_hook(uint16_t, const char*, uint16_t, std::span<const FmtArg>) {}

TEST_F(XbiDataTest, BlocksAndGoodRecordsGoToTheTraceHook) {
    g_trace.clear();
    write("t.xbi", plain(records(2)));
    ASSERT_EQ(InitXbiFileInfo("t.xbi"), 0);
    // This step needs a process in which no hook has been installed, because a hook cannot be
    // taken out again with nullptr.
    block("t.xbi", 60000);  // nothing installed yet: nothing traced, nothing fails
    EXPECT_TRUE(g_trace.empty());

    SetXbiTraceHook(&record_trace);
    SetXbiTraceHook(nullptr);  // leaves the hook as it is
    ASSERT_EQ(InitXbiFileInfo("t.xbi"), 0);
    block("t.xbi", 60000);
    // One entry for the block with its 2 * 69 = 138 bytes, then one for each good record with its
    // three address bytes. The second record lies 64 bytes after 0x10000, hence 01 00 40.
    ASSERT_EQ(g_trace.size(), 3u);
    EXPECT_EQ(g_trace[0].id, 1038);
    EXPECT_EQ(g_trace[0].format, " %d ");
    EXPECT_EQ(g_trace[0].level, 2);
    EXPECT_EQ(g_trace[0].numbers, (std::vector<int64_t>{138}));
    EXPECT_EQ(g_trace[1].id, 8197);
    EXPECT_EQ(g_trace[1].format, " %c %c %c ");
    EXPECT_EQ(g_trace[1].level, 3);
    EXPECT_EQ(g_trace[1].numbers, (std::vector<int64_t>{0x01, 0x00, 0x00}));
    EXPECT_EQ(g_trace[2].numbers, (std::vector<int64_t>{0x01, 0x00, 0x40}));

    // Replacing the hook is what stops the recording, so later reads no longer add to g_trace.
    SetXbiTraceHook(&other_hook);
    g_trace.clear();
    ASSERT_EQ(InitXbiFileInfo("t.xbi"), 0);
    block("t.xbi", 60000);
    EXPECT_TRUE(g_trace.empty());
}

}  // namespace
}  // namespace torv::test
