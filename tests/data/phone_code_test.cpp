// The built-in phone-side code: every block has its name and length, every update-software image
// its record count, byte count, first address and check bytes.

#include "data/phone_code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/xbi_data.h"

namespace {

using torv::data::BuiltInTsw;

// Pins the tables of built-in code blocks and update images, so that a lost, swapped or damaged
// entry is noticed. Block lists are compared by position with BlockCase rows through
// expect_blocks, and blocks of equal length are compared with each other byte by byte. For the
// update images, the stored totals are checked first, and then the bytes are walked record by
// record, which recomputes addresses, check bytes and the record count independently of those
// totals.
struct BlockCase {
    std::string name;
    std::size_t length;
};

// Order counts as well as content, because row i is compared with block i. The function must
// return void for ASSERT_EQ to be usable in it.
void expect_blocks(std::span<const torv::data::NamedBlock> blocks,
                   const std::vector<BlockCase>& expected) {
    // Unequal counts leave the function here, before the loop could index past the end of the
    // shorter list. The calling test goes on with its next statement.
    ASSERT_EQ(blocks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(blocks[i].name, expected[i].name);
        EXPECT_EQ(blocks[i].bytes.size(), expected[i].length) << expected[i].name;
    }
}

TEST(PhoneCode, PlixAndV4BootBlocks) {
    expect_blocks(torv::data::plix_boot_blocks(), {{"BOT1", 254},
                                                   {"BOT1ST", 254},
                                                   {"BOT2", 192},
                                                   {"BOT3", 164},
                                                   {"BOT4", 250},
                                                   {"BOT4DBL", 254},
                                                   {"V4BOT1", 230},
                                                   {"V4BOT1ST", 230},
                                                   {"V4BOT2", 192},
                                                   {"V4BOT3", 164},
                                                   {"V4BOT4", 242},
                                                   {"V4BOT4FAST", 242},
                                                   {"V4BOT4TRACE", 242}});
}

TEST(PhoneCode, EplixBootAndRateSwitchBlocks) {
    expect_blocks(torv::data::eplix_boot_blocks(), {{"Botblock 1 (external or internal RAM)", 254},
                                                    {"Botblock 1 (internal RAM)", 244},
                                                    {"Botblock 2", 242},
                                                    {"Botblock 3", 208},
                                                    {"Botblock 4", 170},
                                                    {"Botblock 5", 214},
                                                    {"Botblock 6", 244}});
    expect_blocks(torv::data::switch_baudrate_blocks(),
                  {{"Switch-baudrate block for 115200 baud", 142},
                   {"Switch-baudrate block for 200000 baud", 142},
                   {"Switch-baudrate block for 230000 baud", 142},
                   {"Switch-baudrate block for 400000 baud", 142},
                   {"Switch-baudrate block for 460000 baud", 142}});
    // Rate numbers 9 to 13 select the five blocks in list order; the numbers just outside, 8 and
    // 14, give a null pointer, so callers have to test the result before using it.
    EXPECT_EQ(torv::data::switch_baudrate_block(8), nullptr);
    // Comparing addresses shows that the lookup hands out the table's own bytes and not a copy
    // with equal contents.
    EXPECT_EQ(torv::data::switch_baudrate_block(9)->bytes.data(),
              torv::data::SWITCH_BAUDRATE_115200.data());
    EXPECT_EQ(torv::data::switch_baudrate_block(13)->bytes.data(),
              torv::data::SWITCH_BAUDRATE_460000.data());
    EXPECT_EQ(torv::data::switch_baudrate_block(14), nullptr);
}

TEST(PhoneCode, PowerOnBlocks) {
    EXPECT_EQ(torv::data::IGNITION_BOOT_BLOCK.size(), 66u);
    EXPECT_EQ(torv::data::EPLIX_BOOT_BLOCK.size(), 80u);
}

TEST(PhoneCode, BlocksAreDistinctPlaceholders) {
    // Each block says what it is, and no two blocks share their bytes.
    const std::string tag = "TORV PLACEHOLDER ";
    // Spans are collected, not copies of the bytes, so that a block can be recognised by its
    // address in the comparison below.
    std::vector<std::span<const uint8_t>> all;
    for (const auto& list : {torv::data::plix_boot_blocks(), torv::data::eplix_boot_blocks(),
                             torv::data::switch_baudrate_blocks()}) {
        for (const auto& b : list) {
            all.push_back(b.bytes);
        }
    }
    for (const auto& b : all) {
        // The range reads tag.size() bytes without a bounds check, so each block must be at least
        // that long; the shortest length pinned above is 142.
        EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(tag.size())), tag);
        for (const auto& other : all) {
            // The address test keeps a block from being compared with itself. The size test is
            // needed too, because std::equal with three iterators reads as many bytes from the
            // second block as the first one has.
            if (other.data() != b.data() && other.size() == b.size()) {
                EXPECT_FALSE(std::equal(b.begin(), b.end(), other.begin()));
            }
        }
    }
}

TEST(PhoneCode, UpdateSoftwareImages) {
    // A null time marks an image that carries a date but no time of day, as both E-Plix rows do.
    struct Case {
        BuiltInTsw image;
        const char* name;
        int major, minor;
        const char* date;
        const char* time;
        uint32_t records;
        std::size_t bytes;
    };
    const Case cases[] = {
        {BuiltInTsw::V1_3_Lindhaven, "V1...3 Lindhaven", 1, 33, "16.06.99", "18:16:50", 191, 13167},
        {BuiltInTsw::V1_3_Mosbruck, "V1...3 Mosbruck", 1, 33, "16.06.99", "18:16:56", 191, 13167},
        {BuiltInTsw::V4_Mosbruck, "V4 Mosbruck", 1, 35, "14.03.00", "14:58:38", 250, 17202},
        {BuiltInTsw::EPlix_Mosbruck, "E-Plix Mosbruck", 1, 12, "23.11.00", nullptr, 454, 31326},
        {BuiltInTsw::EPlixPlus_Mosbruck, "E-Plix-Plus Mosbruck", 1, 13, "13.11.00", nullptr, 462,
         31830},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& image = torv::data::built_in_tsw(c.image);
        EXPECT_STREQ(image.name, c.name);
        EXPECT_EQ(image.version_major, c.major);
        EXPECT_EQ(image.version_minor, c.minor);
        EXPECT_STREQ(image.date, c.date);
        if (c.time == nullptr) {
            EXPECT_EQ(image.time, nullptr);
        } else {
            EXPECT_STREQ(image.time, c.time);
        }
        EXPECT_EQ(image.records, c.records);
        // A record takes 4 bytes of header, its data and 1 check byte, so a full one has 69. For
        // 191 records, 190 full ones make 13110 bytes; the 57 left of 13167 are a last record with
        // 52 data bytes. With 454 records, 454 times 69 is exactly 31326, so there the last one is
        // full too.
        ASSERT_EQ(image.bytes.size(), c.bytes);

        // Walk the records: consecutive addresses from 000200h, 64 data bytes each but the
        // last, which may be shorter, and every check byte the XOR of the bytes before it.
        std::size_t offset = 0;
        uint32_t records = 0;
        uint32_t address = 0x000200;
        while (offset < image.bytes.size()) {
            // Guarantees that the length in r[3] can be read; the second assertion then uses that
            // length to guarantee the data and the check byte. Since no record can reach past the
            // end, offset meets the size exactly and the loop stops.
            ASSERT_LE(offset + 4, image.bytes.size());
            const auto* r = image.bytes.data() + offset;
            const std::size_t n = r[3];
            ASSERT_LE(offset + n + 5, image.bytes.size()) << "record " << records;
            // The address is stored high byte first. The second record must start at 0x200 + 64 =
            // 0x240, which is held as 00 02 40.
            EXPECT_EQ((uint32_t{r[0]} << 16) | (uint32_t{r[1]} << 8) | r[2], address)
                << "record " << records;
            uint8_t check = 0;
            // Covers the three address bytes, the length and the data, n + 4 bytes in all; the
            // check byte itself stays out.
            for (std::size_t i = 0; i < n + 4; ++i) {
                check ^= r[i];
            }
            EXPECT_EQ(r[n + 4], check) << "record " << records;
            uint16_t size = 0;
            // The production check must agree with the walk: it gets the bytes that remain,
            // accepts the record and reports its whole length through size.
            EXPECT_TRUE(torv::CheckDataRecord(r, image.bytes.size() - offset, size));
            EXPECT_EQ(size, n + 5);
            // Decided from the lengths alone, so a wrong record count in the table cannot hide a
            // short record in the middle.
            const bool last = offset + n + 5 == image.bytes.size();
            if (last) {
                EXPECT_GE(n, 1u);
                EXPECT_LE(n, 64u);
            } else {
                EXPECT_EQ(n, 64u) << "record " << records;
            }
            // Addresses advance by the data bytes only, while the offset also passes the header
            // and the check byte.
            address += static_cast<uint32_t>(n);
            offset += n + 5;
            ++records;
        }
        // Compares the walked count with the expected one, so the stored total and the actual
        // bytes are both tied to the same number.
        EXPECT_EQ(records, c.records);
    }
}

}  // namespace
