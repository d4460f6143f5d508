// The update software's answers to the PC's requests, and the flash behind them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "booted.h"
#include "sim/flash.h"

namespace simtest {
namespace {

using sim::Stage;

// Each row boots its own phone, so a flash simulation or write-enable setting cannot leak into the
// next row.
TEST(UpdateSoftware, ReportsItsFlashByTheWayItKnowsIt) {
    struct Case {
        const char* what;
        std::string options;
        Bytes before;  // sent first (a flash simulation)
        uint8_t we_type;
        Bytes answer;
    };
    // The first answer byte tells the cases apart: 1 known, 2 known but not supported, 3 unknown,
    // 4 simulated. Two pairs of identifier low bytes follow, so 0x0004:0x22B6 reads 04 B6 twice. A
    // simulation replaces only the first pair, and only if its own first two bytes match the chip:
    // C2 34 does, C2 99 does not. With the wrong write-enable line the identifiers read as FFh.
    const Case cases[] = {
        {"known", "flash=0x0004:0x22B6", {}, 1, {1, 0x04, 0xB6, 0x04, 0xB6}},
        {"known, not supported", "flash_known=unsupported", {}, 1, {2, 0x01, 0x5B, 0x01, 0x5B}},
        {"unknown", "flash=0x00C2:0x1234,flash_known=no", {}, 1, {3, 0xC2, 0x34, 0xC2, 0x34}},
        {"unknown, simulated as 5B01",
         "flash=0x00C2:0x1234,flash_known=no",
         control(0x34, {0xC2, 0x34, 0x01, 0x5B}),
         1,
         {4, 0x01, 0x5B, 0xC2, 0x34}},
        {"unknown, simulation for another chip",
         "flash=0x00C2:0x1234,flash_known=no",
         control(0x34, {0xC2, 0x99, 0x01, 0x5B}),
         1,
         {3, 0xC2, 0x34, 0xC2, 0x34}},
        {"wrong write-enable line", "we_type=2", {}, 1, {3, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"right write-enable line", "we_type=2", {}, 2, {1, 0x01, 0x5B, 0x01, 0x5B}},
    };
    for (const Case& c : cases) {
        auto pc = booted(c.options);
        if (!c.before.empty()) {
            EXPECT_EQ(pc->send_block(c.before), ACK) << c.what;
        }
        EXPECT_EQ(pc->request(control(0x32, {c.we_type})), control(0x33, c.answer)) << c.what;
    }
}

TEST(UpdateSoftware, AnEplixPhoneListsBothItsFlashes) {
    ScriptedPc pc("family=3,flash=0x0001:0x2258/0x0004:0x22D7,flash_size=16,power=on");
    // Straight to the loader is not possible: run the E-Plix boot without a switch.
    pc.open(57600, Parity::None);
    ASSERT_EQ(pc.eplix_sync(), std::optional<uint8_t>(0xA3));
    // The same sizes as a family 3 boot in the session test, less the 142-byte block that belongs
    // to the rate switch.
    const std::size_t sizes[] = {254, 242, 208, 170, 214, 244};
    for (std::size_t i = 0; i < 6; ++i) {
        pc.send(boot_block(filler(sizes[i], static_cast<uint8_t>(i))));
        // Five blocks are answered by a prompt. The sixth brings the greeting, which must be left
        // unread for read_block below.
        if (i < 5) {
            ASSERT_EQ(pc.read_byte(3000), PROMPT);
        }
    }
    ASSERT_EQ(pc.read_block(3000), kGreeting);
    pc.send({ACK});
    EXPECT_EQ(pc.send_block(record(0x200, filler(64, 1))), ACK);
    EXPECT_EQ(pc.request(kEot), control(0x31));
    EXPECT_EQ(pc.request(control(0x35, {0x00})), control(0x36, {0x00, 2}));
    // Identifiers come as 16-bit values, low byte first: 0x0001:0x2258 becomes 01 00 58 22.
    EXPECT_EQ(pc.request(control(0x35, {0x10, 0})),
              control(0x36, {0x10, 0, 0, 0x01, 0x00, 0x58, 0x22}));
    EXPECT_EQ(pc.request(control(0x35, {0x10, 1})),
              control(0x36, {0x10, 1, 0, 0x04, 0x00, 0xD7, 0x22}));
    // Indexes count from 0, so with two flashes index 2 is the first one past the end; FFh takes
    // the place of the echoed 10h.
    EXPECT_EQ(pc.request(control(0x35, {0x10, 2})), control(0x36, {0xFF, 2}));
    EXPECT_EQ(pc.request(control(0x21)), control(0x22, {16, 0}));
}

TEST(UpdateSoftware, APlixPhoneKnowsNoFlashList) {
    auto pc = booted("");
    // Sent without request(), because the error block comes with no ACK before it. An ACK would
    // shift read_block by one byte and the comparison would fail.
    pc->send(control(0x35, {0x00}));
    EXPECT_EQ(pc->read_block(3000), control(0x18, {0xFF}));
}

TEST(UpdateSoftware, TestsAreasByItsEraseBlocks) {
    auto pc = booted("flash_size=8,sector_kb=64");  // 1 MB: blocks 0 to 15
    struct Case {
        uint32_t start, end;
        Bytes answer;
    };
    // The end address is inclusive. 0x030000 is the first byte of block 3, so that area covers
    // blocks 1 to 3, while 0x100000 is the first byte past 1 MB and is refused.
    const Case cases[] = {
        {0x000000, 0x0FFFFF, {0, 0, 15}}, {0x020000, 0x02FFFF, {0, 2, 2}},
        {0x010000, 0x030000, {0, 1, 3}},  {0x0F0000, 0x100000, {0xFF}},  // ends outside the flash
        {0x030000, 0x020000, {0xFF}},                                    // ends before it starts
    };
    for (const Case& c : cases) {
        // Both addresses travel as four bytes, high byte first: 0x020000 becomes 00 02 00 00.
        const Bytes data{static_cast<uint8_t>(c.start >> 24), static_cast<uint8_t>(c.start >> 16),
                         static_cast<uint8_t>(c.start >> 8),  static_cast<uint8_t>(c.start),
                         static_cast<uint8_t>(c.end >> 24),   static_cast<uint8_t>(c.end >> 16),
                         static_cast<uint8_t>(c.end >> 8),    static_cast<uint8_t>(c.end)};
        EXPECT_EQ(pc->request(control(0x53, data)), control(0x54, c.answer)) << std::hex << c.start;
    }
}

TEST(UpdateSoftware, ErasesAnAreaInItsTimeAndRefusesABlockItDoesNotHave) {
    auto pc = booted("erase_area_ms=1500");
    pc->send(control(0x55, {2, 3}));
    EXPECT_EQ(pc->read_byte(100), ACK);
    // 1500 ms covers both blocks together: nothing may come in the 1400 ms after the ACK, yet the
    // answer must start within the next 200 ms. A separate 1500 ms for each block would miss that.
    EXPECT_EQ(pc->read_byte(1400), std::nullopt) << "still erasing";
    EXPECT_EQ(pc->read_block(200), control(0x56, {2, 3}));
    pc->send({ACK});
    const sim::Flash& flash = pc->phone().flash();
    // Blocks are 64 KB, so blocks 2 and 3 run from 0x20000 to 0x3FFFF. The checks take both edges
    // and the bytes just outside them, which must still hold old contents other than FFh.
    EXPECT_EQ(flash.at(0x20000), 0xFF);
    EXPECT_EQ(flash.at(0x3FFFF), 0xFF);
    EXPECT_NE(flash.at(0x1FFFF), 0xFF) << "the block before stays";
    EXPECT_NE(flash.at(0x40000), 0xFF) << "the block after stays";

    // Block 14 exists but 16 does not, the last being 15, and the error block ends with that
    // number. Unlike the answer to an unknown message, this error follows an ACK, so request() can
    // be used.
    EXPECT_EQ(pc->request(control(0x55, {14, 16})), control(0x18, {0x60, 0x10, 16}));
}

// A refused record gets an error block in place of its ACK: 70h, then 1 for a byte that is already
// written or 2 for one outside the flash, then the 24-bit address of the first byte that failed,
// high byte first.
TEST(UpdateSoftware, AFlashByteIsWrittenOnlyOnceBetweenErasures) {
    struct Case {
        const char* what;
        const char* options;
        bool erase;
        std::vector<Bytes> records;
        Bytes last_answer;  // to the last record: ACK or the byte-program error block
    };
    // Record a covers 0x010000 to 0x01003F and b starts right behind it at 0x010040. a_other
    // covers 0x010020 to 0x01002F, so its very first byte is the one reported. The row beyond the
    // end starts at 0x01FFF0 in a flash of 0x020000 bytes: 16 bytes fit and the 17th, at 0x020000,
    // fails.
    const Bytes a = record(0x010000, filler(64, 1));
    const Bytes b = record(0x010040, filler(64, 2));
    const Bytes a_other = record(0x010020, filler(16, 3));  // inside record a
    const Case cases[] = {
        {"written, then again after another record",
         "",
         true,
         {a, b, a},
         control(0x18, {0x70, 1, 0x01, 0x00, 0x00})},
        {"a later record overlapping an earlier one",
         "",
         true,
         {a, a_other},
         control(0x18, {0x70, 1, 0x01, 0x00, 0x20})},
        {"old software in the flash, no erase",
         "",
         false,
         {a},
         control(0x18, {0x70, 1, 0x01, 0x00, 0x00})},
        {"beyond the end of the flash",
         "flash_size=1",
         true,
         {record(0x01FFF0, filler(32, 4))},
         control(0x18, {0x70, 2, 0x02, 0x00, 0x00})},
        {"next to each other", "", true, {a, b}, Bytes{ACK}},
        {"a factory-fresh flash needs no erase", "flash_init=erased", false, {a}, Bytes{ACK}},
    };
    for (const Case& c : cases) {
        auto pc = booted(c.options);
        if (c.erase) {
            EXPECT_EQ(pc->request(control(0x50, {0x10}), 20'000), control(0x51, {0x10}));
        }
        // All records but the last must be taken; the last one's answer is what the row tests.
        for (std::size_t i = 0; i + 1 < c.records.size(); ++i) {
            EXPECT_EQ(pc->send_block(c.records[i]), ACK) << c.what;
        }
        pc->send(c.records.back());
        // The length of the expected answer decides how to read: one byte is a plain ACK, anything
        // longer is a block.
        const Bytes got = c.last_answer.size() == 1 ? pc->read(1, 3000) : pc->read_block(3000);
        EXPECT_EQ(got, c.last_answer) << c.what << "\n" << pc->record();
    }
}

TEST(UpdateSoftware, AnswersSoftwareInformationAndTheSplitIdentifier) {
    auto pc = booted(
        "sw_date=23.11.00,sw_time=12:34:56,project=ME45,sw_version=0x21,"
        "split_id=0x12345678");
    const std::string text = "23.11.0012:34:56ME45";
    Bytes info(text.begin(), text.end());
    // Date and time take 16 characters and the project name is padded to 16, which puts the
    // version byte at offset 32 and makes 33 bytes in all.
    info.resize(32, 0x00);  // the project name is padded with zeros to 16 characters
    info.push_back(0x21);
    EXPECT_EQ(pc->request(control(0xC2)), control(0xC3, info));

    // The answer repeats the first four bytes of the request and appends the identifier, high byte
    // first.
    EXPECT_EQ(pc->request(control(0xC8, {0xE0, 0xFF, 0x07, 0x00, 0xE4, 0xFF, 0x07, 0x00})),
              control(0xC9, {0xE0, 0xFF, 0x07, 0x00, 0x12, 0x34, 0x56, 0x78}));
    // CAh comes without a new request, once request() has acknowledged the C9h block. It needs an
    // ACK of its own, sent by hand since read_block sends none.
    EXPECT_EQ(pc->read_block(3000), control(0xCA));
    pc->send({ACK});

    // Sixteen bytes make four 32-bit values. As the bytes are all equal, the check does not depend
    // on their order within a value.
    EXPECT_EQ(pc->request(control(0xCE, Bytes(16, 0x11))), control(0xCF));
    EXPECT_EQ(pc->phone().update_log().split_values,
              (std::array<uint32_t, 4>{0x11111111, 0x11111111, 0x11111111, 0x11111111}));

    auto blank = booted("sw_info=none");
    EXPECT_EQ(blank->request(control(0xC2)), control(0xC3, Bytes(33, 0xFF)));
}

TEST(UpdateSoftware, TakesTheSettingsThatNeedNoAnswer) {
    auto pc = booted("compression=yes");
    // The blocks belong together: 94h announces 0x41 = 65 bytes of map information, and the two
    // 95h blocks deliver 62 + 3 = 65. Each 96h adds one end byte to the log. Numbers of several
    // bytes go low byte first, so 00 C2 01 00 is 0x0001C200 = 115200.
    const Bytes blocks[] = {
        control(0x94, {0x41, 0x00}),
        control(0x95, filler(62, 1)),
        control(0x95, {0xAB, 0xCD, 0xEF}),
        control(0x96, {0xEF}),
        control(0x96, {0xFF}),
        control(0xD0, {0xC8}),
        control(0xD2, {0x1E}),
        control(0xA0, {0x02, 0x00}),
        control(0x90, {0x00, 0xC2, 0x01, 0x00}),
    };
    for (const Bytes& b : blocks) {
        EXPECT_EQ(pc->send_block(b), ACK);
    }
    // Unlike the blocks above, 80h gets an answer block after its ACK, and 1 in it says that the
    // phone can compress.
    EXPECT_EQ(pc->request(control(0x80, filler(10, 2))), control(0x81, {1}));
    EXPECT_EQ(pc->send_block(control(0x82)), ACK);
    const sim::UpdateLog& log = pc->phone().update_log();
    EXPECT_EQ(log.map_info_length, std::optional<uint16_t>(0x41));
    EXPECT_EQ(log.map_info.size(), 65u);
    EXPECT_THAT(log.map_info_end, ::testing::ElementsAre(0xEF, 0xFF));
    EXPECT_EQ(log.timing_a, std::optional<uint8_t>(200));
    EXPECT_EQ(log.timing_b, std::optional<uint8_t>(30));
    EXPECT_EQ(log.alignment, std::optional<uint16_t>(2));
    EXPECT_EQ(log.compression_baud, std::optional<uint32_t>(115200));
    EXPECT_EQ(log.compression_parameters, filler(10, 2));
    EXPECT_FALSE(log.compression_on);
}

TEST(UpdateSoftware, APhoneWithoutCompressionSaysSo) {
    auto pc = booted("");
    // The refusal is an ordinary 81h answer with 0 in it, preceded by an ACK, and not the 18h
    // error block of an unknown message.
    EXPECT_EQ(pc->request(control(0x80, filler(10, 2))), control(0x81, {0}));
}

TEST(UpdateSoftware, AnswersAMessageItDoesNotKnowWithNotSupported) {
    auto pc = booted("");
    pc->send(control(0x77, {1, 2}));
    EXPECT_EQ(pc->read_block(3000), control(0x18, {0xFF}));
}

TEST(UpdateSoftware, AnAbortEndsTheUpdateAndCountsAnInterruption) {
    auto pc = booted("interruptions=4");
    EXPECT_EQ(pc->send_block(control(0xF0)), ACK);
    EXPECT_EQ(pc->phone().stage(), Stage::Aborted);
    // The count starts from the configured 4 and goes up as soon as the abort is taken, with no
    // need to restart the phone.
    EXPECT_EQ(pc->phone().kept_statistics().interruptions, 5);
    pc->send(control(0x21));
    EXPECT_EQ(pc->read_byte(500), std::nullopt) << "nothing more after the abort";
}

TEST(UpdateSoftware, ReportsTheStatisticsItKeeps) {
    auto pc = booted(
        "last_date=24.12.00,last_time=08:15:00,updates=6,erase_pulses=300,"
        "interruptions=2,flash=0x0089:0x88C2");
    EXPECT_EQ(pc->request(control(0x21)), control(0x22, {8, 0}));
    // No date stamp before the end block: this programming reads as erased.
    Bytes s = {'2', '4', '.', '1', '2', '.', '0', '0', '0', '8', ':', '1', '5', ':', '0', '0'};
    // The order of the two calls matters, since resize fills only what it adds: bytes 16 to 31
    // become FFh for the missing date stamp, and the rest up to 50 becomes zero.
    s.resize(32, 0xFF);
    s.resize(50, 0x00);
    // The low bytes of the two flash identifiers, 0x0089 and 0x88C2.
    s[40] = 0x89;
    s[41] = 0xC2;
    // The configured 6 plus this update. The erase pulses stay at 300, as nothing is erased here;
    // 300 is 0x012C, so 2Ch comes before 01h.
    s[42] = 7;
    s[44] = 300 & 0xFF;
    s[45] = 300 >> 8;
    s[48] = 2;
    EXPECT_EQ(pc->request(kEot), control(0x00, s));
    EXPECT_EQ(pc->phone().stage(), Stage::Finished);
}

TEST(Flash, FirstDifferenceFindsWhereTheFlashDisagreesWithTheRecords) {
    sim::Flash flash(0x10000, 0x1000, sim::FlashInit::Erased);
    const Bytes r1 = record(0x100, {1, 2, 3});
    const Bytes r2 = record(0x200, {4, 5});
    Bytes image = r1;
    image.insert(image.end(), r2.begin(), r2.end());
    // The end block closes the image. It must not be read as a record, or its leading FF FF FF
    // would be an address far outside this 64 KB flash.
    image.insert(image.end(), kEot.begin(), kEot.end());
    EXPECT_EQ(flash.program(0x100, Bytes{1, 2, 3}), std::nullopt);
    // Only the first record is programmed so far. The second still reads as FFh, so its first
    // address is reported.
    EXPECT_EQ(sim::first_difference(flash, image), std::optional<uint32_t>(0x200));
    EXPECT_EQ(flash.program(0x200, Bytes{4, 5}), std::nullopt);
    EXPECT_EQ(sim::first_difference(flash, image), std::nullopt);
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

TEST(UpdateSoftware, ANewIgnitionPulseRestartsTheBootRomAndCountsTheCutOffUpdate) {
    auto pc = booted("interruptions=1");
    // The boot ROM listens at 28800 with even parity, so the PC's line has to be set before the
    // pulse starts it and the knocks begin.
    pc->open(28800, Parity::Even);
    pc->pulse(210);
    EXPECT_EQ(pc->phone().stage(), sim::Stage::BootRom);
    EXPECT_EQ(pc->phone().kept_statistics().interruptions, 2);
    EXPECT_TRUE(pc->knock()) << pc->record();
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

TEST(UpdateSoftware, AnUpdateSoftwareOfAnotherVersionSendsOtherStatistics) {
    auto pc = booted("statistics=32");
    EXPECT_EQ(pc->request(control(0x21)), control(0x22, {8, 0}));
    const Bytes s = pc->request(kEot);
    // A block has six bytes around its data: three FFh, the count, the MI and the check byte. The
    // count includes the MI, hence 33 for 32 data bytes.
    ASSERT_EQ(s.size(), 32u + 6);
    EXPECT_EQ(s[3], 33) << "32 data bytes after the MI";

    auto silent = booted("statistics=none");
    EXPECT_EQ(silent->request(control(0x21)), control(0x22, {8, 0}));
    // send_block instead of request(), which would wait for an answer block and acknowledge it.
    EXPECT_EQ(silent->send_block(kEot), ACK);
    EXPECT_EQ(silent->read_byte(1000), std::nullopt) << "no statistics after the end block";
}

TEST(UpdateSoftware, AnswersCanBeMadeOnesThePcDoesNotExpect) {
    auto pc = booted("flash_code=7,erase_info=0x11");
    // Only the leading code changes; the identifiers behind it are still those of the flash.
    EXPECT_EQ(pc->request(control(0x32, {0})), control(0x33, {7, 0x01, 0x5B, 0x01, 0x5B}));
    EXPECT_EQ(pc->request(control(0x50, {0x10}), 10000), control(0x51, {0x11}));
}

TEST(UpdateSoftware, ARefusalCanStrikeANamedStep) {
    // The step, the occurrence and the number of refusals: the second flash size request is
    // refused three times. The first one and the 34h block in between go through untouched.
    auto pc = booted("nak=flash_size@2:3");
    EXPECT_EQ(pc->request(control(0x21)), control(0x22, {8, 0}));
    EXPECT_EQ(pc->send_block(control(0x34, {1, 2, 3, 4})), ACK);
    // The second request is refused three times, then taken.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pc->send_block(control(0x21)), NAK) << i;
    }
    // The fourth sending of that second request. Refused sendings do not count as new occurrences,
    // or the refusals would not end here.
    EXPECT_EQ(pc->request(control(0x21)), control(0x22, {8, 0}));
}

TEST(Loader, APhoneBootedBeforehandWaitsInItsLoader) {
    const struct {
        std::string options;
        uint32_t baud;
        Parity parity;
    } cases[] = {
        {"family=1,start=loader", 115200, Parity::Even},
        {"family=0,start=loader", 57600, Parity::Even},
        {"family=3,start=loader,update_baud=115200", 115200, Parity::None},
        {"family=3,start=loader,update_baud=115200,loader_parity=even", 115200, Parity::Even},
    };
    for (const auto& c : cases) {
        ScriptedPc pc(c.options);
        pc.open(c.baud, c.parity);
        pc.wait_ms(1);
        EXPECT_EQ(pc.phone().stage(), Stage::Loader) << c.options;
        // A greeting follows only a boot dialogue, and none took place. The PC begins directly
        // with its ACK as the go-ahead.
        EXPECT_EQ(pc.drain(50), Bytes{}) << "no greeting: the PC booted nothing";
        pc.send({ACK});
        EXPECT_EQ(pc.send_block(record(0x200, filler(64, 1))), ACK) << c.options << pc.record();
        EXPECT_EQ(pc.request(kEot), control(0x31)) << c.options;
    }
}

TEST(Flash, TheFlashIsWrittenToAFileWhenTheUpdateEnds) {
    const std::string path = ::testing::TempDir() + "sim_flash_dump.bin";
    // Removes a leftover of an earlier run, which could otherwise satisfy the checks below.
    std::remove(path.c_str());
    {
        auto pc = booted("flash_size=1,sector_kb=64,flash_dump=" + path);
        EXPECT_EQ(pc->request(control(0x50, {0x10}), 10000), control(0x51, {0x10}));
        EXPECT_EQ(pc->send_block(record(0x100, {1, 2, 3})), ACK);
        (void)pc->request(kEot);
        // Read while the phone still exists, so the file has to be there once the update ends and
        // not just when the phone is destroyed. The inner scope closes the stream before the file
        // is removed.
        std::ifstream in(path, std::ios::binary);
        const Bytes dump{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A `flash_size` of 1 is 1 Mbit, or 128 KB. The size is asserted so that the indexing
        // below stays within the dump.
        ASSERT_EQ(dump.size(), 128u * 1024);
        // File offsets equal flash addresses. The byte after the record shows FFh, the erased
        // state.
        EXPECT_EQ((Bytes{dump[0x100], dump[0x101], dump[0x102], dump[0x103]}),
                  (Bytes{1, 2, 3, 0xFF}));
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace simtest
