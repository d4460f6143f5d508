// Whole updates: torv in-process against the simulated phone in virtual time, from the command
// line to the exit code, with the phone's flash compared with the image afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/run.h"
#include "files/memory.h"
#include "files/xbi_image.h"
#include "link/uart.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "sim/flash.h"
#include "support/run_fixture.h"
#include "update/completion.h"

namespace {

using torv::format;
using torv::message;
using torv::message_text;
using torv::Msg;
using torv::test::Bytes;
using torv::test::ImageBuilder;
using S = torv::Scrambling;

// The mobile software of the images: eight records of 64 bytes and one of 10 from 010000h on,
// in the second erase block of the phone's flash (64 KB blocks).
Bytes mobile_software() {
    // Returns the framed records one after another. The same bytes go into the image and are the
    // reference for the flash afterwards, so the two cannot drift apart.
    Bytes area;
    for (uint32_t i = 0; i < 9; ++i) {
        Bytes data(i < 8 ? 64 : 10);
        for (std::size_t j = 0; j < data.size(); ++j) {
            // The pattern depends on record and position, so a swapped, lost or misplaced record
            // shows up as a difference. It wraps at 256: the last byte of the last record is 8 *
            // 31 + 9 = 257, stored as 1.
            data[j] = static_cast<uint8_t>(i * 31 + j);
        }
        const Bytes r = torv::test::data_record(0x010000 + 64 * i, data);
        area.insert(area.end(), r.begin(), r.end());
    }
    return area;
}

// The header a scenario starts from; its `header` step adds or overrides records.
struct Image {
    // The default family has no boot of its own here: run_scenario() then attaches a phone whose
    // loader is already running, unless booted_phone is set.
    uint8_t family = 6;
    uint8_t asic = 1;  // Mosbruck
    uint8_t sw_type = 0;
    // The first area covers the block that mobile_software() fills; the second holds the date
    // stamp, which put_image() places at 0F0000h. An empty list leads to an erase of the whole
    // flash.
    std::vector<torv::EraseArea> areas{{0x010000, 0x01FFFF}, {0x0F0000, 0x0FFFFF}};
    std::function<void(ImageBuilder&)> more{};
};

// One run and what it must leave behind. The defaults describe a plain successful update, so a
// scenario names just what differs. The tables use designated initializers, which must follow the
// order of declaration: moving a field here breaks the scenarios that name it.
struct Scenario {
    std::string name{};
    std::string phone{};  // options of the simulated phone
    Image image{};
    std::string ini{};                // further TORV.INI lines
    std::vector<std::string> args{};  // further arguments before the file name
    // An expected 0 also makes run_scenario() compare the phone's flash with the image.
    int exit_code = 0;
    // Order matters here: each text is looked for behind the one before it. The absent texts may
    // not occur anywhere.
    std::vector<std::string> texts{};   // printed, in this order
    std::vector<std::string> absent{};  // not printed
    // Step names as the simulated phone records them. A name may carry a count, as in data@4 for
    // the fourth data block.
    std::vector<std::string> steps{};   // steps the phone must have received
    std::vector<std::string> not_steps{};
    std::function<void(const sim::SimPhone&)> check{};  // what else the phone must have seen
    // The phone to boot (its options) in place of one booted beforehand, and the built-in update
    // software in place of the file's.
    std::string booted_phone{};
    bool appended = false;  // the image appended to the program, in place of a file
};

// Runs torv against a simulated phone and checks the result from both ends. run_scenario() writes
// the settings and the image, attaches the phone, starts torv and then compares exit code, printed
// texts, the steps the phone received and its flash with what the scenario states. Everything a
// scenario depends on is set up anew, so scenarios can follow each other in one test in any order.
class UpdateRunTest : public torv::test::RunTest {
protected:
    UpdateRunTest() {
        // The update software from a file: two records.
        const Bytes tsw = torv::test::cat({torv::test::data_record(0x200, Bytes(64, 0x5A)),
                                           torv::test::data_record(0x240, Bytes(64, 0xA5))});
        put_file("TSW.BIN", std::string(tsw.begin(), tsw.end()));
    }

    void put_image(const Image& im, bool appended) {
        ImageBuilder b(*torv::xbi_key());
        b.record(torv::kTagXbiVersion, {0, 99})
            .record(torv::kTagRequiredToolVersion, {1, 90})
            .date_time(torv::kTagSwDateTime, "12.03.01", "10:20:30", S::Full)
            .text(torv::kTagMobile, "S25", S::Full)
            .record(torv::kTagSvn, torv::test::be16(0x20))
            .record(torv::kTagBootFamily, {im.family})
            .record(torv::kTagAsicType, {im.asic})
            .record(torv::kTagSwType, {im.sw_type})
            .record(torv::kTagDateStampAddress, torv::test::be32(0x0F0000))
            .record(torv::kTagFlashSizeNeeded, torv::test::be32(512 * 1024));
        // One record per area, eight bytes: first and last address, both inclusive and high byte
        // first. Without areas no such record is written, and the run erases the whole flash.
        for (const torv::EraseArea& a : im.areas) {
            b.record(torv::kTagEraseArea,
                     torv::test::cat({torv::test::be32(a.first), torv::test::be32(a.second)}));
        }
        // Runs after the standard records and before end(), so a record added here can replace an
        // earlier one: the "flash too small" scenario adds a second size record of 2 MB, and the
        // message then names 2048 KB instead of 512. The test for an empty function is needed
        // because calling one throws.
        if (im.more) {
            im.more(b);
        }
        // raw() takes the software as it is, since mobile_software() has framed its records
        // already.
        const Bytes image = appended ? b.end().raw(mobile_software()).appended_to(Bytes(300, 0x90))
                                     : b.end().raw(mobile_software()).bytes();
        put_file(appended ? "bin/torv" : "UPDATE.XBI", std::string(image.begin(), image.end()));
    }

    void run_scenario(const Scenario& s) {
        SCOPED_TRACE(s.name);
        // Earlier output and program state must go first; the runs share one process, and texts
        // left from the previous scenario could satisfy or spoil this one's checks.
        host.clear_console();
        torv::reset_system_state();
        const bool booted = !s.booted_phone.empty();
        // The scenario's lines come last, so they can override the ones before: "switch-on test
        // asked for" sets SWITCH_ON = YES after the NO given here and expects the test to run.
        put_ini("LANGUAGE = ENGLISH\nSWITCH_ON = NO\n" +
                std::string(booted ? "" : "TEST_SW = \"TSW.BIN\"\n") + s.ini);
        put_image(s.image, s.appended);
        // Unless the scenario boots its phone: a phone booted beforehand, for the images of a
        // family without a boot of its own; their update software lists the flashes, as an
        // E-Plix one does.
        sim::SimPhone& phone = attach_phone(
            booted ? s.booted_phone + "," + s.phone
                   : "family=3,start=loader,update_baud=57600,loader_parity=even," + s.phone);
        std::vector<std::string> args = s.args;
        // The file name must end up last, with /nocheck and the scenario's own options before it.
        // An appended image gets no file name, as the program brings its own image.
        if (!s.appended) {
            args.insert(args.begin(), "/nocheck");
            args.push_back("update.xbi");
        }
        // On a failure the output and the phone's record are shown together, which tells at which
        // step the two sides parted.
        EXPECT_EQ(run_torv(args), s.exit_code) << out() << phone.record().text();

        EXPECT_EQ(torv::test::missing_in_order(out(), s.texts), std::nullopt)
            << "missing or out of order\n"
            << out();
        for (const std::string& text : s.absent) {
            EXPECT_EQ(out().find(text), std::string::npos) << text;
        }
        // True if the phone received the step at least once; how often or in which order is left
        // to the scenario's check.
        const auto got = [&](const std::string& step) {
            return !phone.record().find(sim::EventKind::Received, step).empty();
        };
        for (const std::string& step : s.steps) {
            EXPECT_TRUE(got(step)) << "the phone got no " << step;
        }
        for (const std::string& step : s.not_steps) {
            EXPECT_FALSE(got(step)) << "the phone got " << step;
        }
        if (s.check) {
            s.check(phone);
        }
        // Only a run that put the whole image into the flash ends with 0.
        if (s.exit_code == 0) {
            // The comparison also covers the runs that end with 0 but send abort instead of eot,
            // such as the EEPROM-simulation data: their data must be in the flash all the same.
            EXPECT_EQ(sim::first_difference(phone.flash(), mobile_software()), std::nullopt);
        }
        // Every end leaves the PC as it found it.
        EXPECT_EQ(torv::uart_is_open(0), 0) << "the phone's port is closed";
        EXPECT_FALSE(host.raw_keyboard()) << "the terminal is restored";
        EXPECT_FALSE(torv::software_buffers_held()) << "no software buffer is held";
    }
};

// Header records of the scenarios.
std::function<void(ImageBuilder&)> records(std::vector<std::pair<uint8_t, Bytes>> list) {
    // The list is captured by value because the returned function is called later, from
    // put_image(), when the argument is long gone.
    return [list](ImageBuilder& b) {
        for (const auto& [tag, payload] : list) {
            b.record(tag, payload);
        }
    };
}
// Additional map information of `n` bytes, in pieces of up to 40.
std::function<void(ImageBuilder&)> map_info(std::size_t n) {
    return [n](ImageBuilder& b) {
        b.record(torv::kTagMapInfoSize, torv::test::be16(static_cast<uint16_t>(n)));
        // The last piece takes what is left: 70 bytes give pieces of 40 and 30. These pieces are
        // the layout in the file and differ from the blocks sent to the phone.
        for (std::size_t at = 0; at < n; at += 40) {
            b.record(torv::kTagMapInfoPiece, Bytes(std::min<std::size_t>(40, n - at), 0x3C));
        }
        b.record(torv::kTagMapInfoEnd, {});
    };
}
// The phone got the map information in `chunks` blocks, and both end blocks.
std::function<void(const sim::SimPhone&)> map_info_sent(std::size_t n, std::size_t chunks) {
    // A block to the phone carries up to 62 bytes, so 62 bytes need one block and 63 need two. In
    // the file, 62 bytes lie in pieces of 40 and 22; finding them in a single block shows that
    // torv joins the pieces before it sends them.
    return [=](const sim::SimPhone& phone) {
        EXPECT_EQ(phone.update_log().map_info, Bytes(n, 0x3C));
        EXPECT_EQ(phone.record().find(sim::EventKind::Received, "map_info_data").size(), chunks);
        EXPECT_EQ(phone.update_log().map_info_end, (Bytes{0x3C, 0xFF}));
    };
}
// The first record holds an address and the ID, both 32 bits wide, the second 16 bytes of values.
// The ID must equal the phone's split_id, or the run ends with 222 before anything is erased.
std::function<void(ImageBuilder&)> split(uint32_t id) {
    return records(
        {{torv::kTagSplitId, torv::test::cat({torv::test::be32(0x0007FFE0), torv::test::be32(id)})},
         {torv::kTagSplitValues, Bytes(16, 0x11)}});
}
// Names the software that must already be in the phone. The simulated phone has 14.03.00,
// 14:58:38; one second off is refused with 145. The lambda keeps just the pointers, so pass string
// literals or other text that outlives the scenario.
std::function<void(ImageBuilder&)> diff_base(const char* date, const char* time) {
    return [=](ImageBuilder& b) { b.date_time(torv::kTagText59, date, time, S::Full); };
}
// For use with family 3: run_xbi_test.cpp shows a family-0 image with compression refused with
// 401. The scenarios that use it also raise the phone's update baud rate.
std::function<void(ImageBuilder&)> compressed() {
    return records({{torv::kTagCompressionType, {3}},
                    {torv::kTagCompression, Bytes{0, 1, 0, 50, 2, 2, 0, 3, 0, 4, 0, 5}}});
}
const std::vector<torv::EraseArea> kWholeFlash{};

TEST_F(UpdateRunTest, UpdatesOfEveryKindEndAsTheyShould) {
    torv::set_language(1);
    const std::string summary = "!!! exitcode ";
    const Scenario scenarios[] = {
        {.name = "erase areas",
         .texts = {message_text(Msg::update_software_sending),
                   message_text(Msg::phone_data_transmitting), message_text(Msg::statistics_title),
                   message<Msg::statistics_update_count>(1), "run-time:"},
         .steps = {"test_area", "erase_area"},
         .not_steps = {"erase_flash", "abort", "sw_info", "timing_a"}},
        {.name = "whole-flash erase",
         .image = {.areas = kWholeFlash},
         .steps = {"erase_flash"},
         .not_steps = {"test_area"}},
        {.name = "EEPROM-simulation data",
         .image = {.sw_type = 1},
         .texts = {message_text(Msg::eesimu_stored)},
         .absent = {message_text(Msg::statistics_title), "run-time:"},
         .steps = {"abort"},
         .not_steps = {"eot"}},
        {.name = "voice-memo data",
         .image = {.sw_type = 2},
         .texts = {message_text(Msg::voice_memo_stored)},
         .absent = {message_text(Msg::statistics_title)},
         .steps = {"abort"}},
        {.name = "split software into kept flash",
         .phone = "split_id=0xCAFE0001,flash_init=erased",
         .image = {.sw_type = 4, .more = split(0xCAFE0001)},
         .absent = {message_text(Msg::statistics_title)},
         .steps = {"split_id", "split_values"},
         .not_steps = {"test_area", "erase_flash", "eot", "abort"}},
        {.name = "split software, erased first",
         .phone = "split_id=0xCAFE0001",
         .image = {.sw_type = 5, .more = split(0xCAFE0001)},
         .steps = {"split_id", "erase_area", "split_values"},
         .not_steps = {"eot"}},
        {.name = "split software for another phone",
         .phone = "split_id=0xCAFE0002",
         .image = {.sw_type = 5, .more = split(0xCAFE0001)},
         .exit_code = 222,
         .texts = {message<Msg::split_id_mismatch>(0xCAFE0001u, 0xCAFE0002u) +
                   message_text(Msg::aborting)},
         .not_steps = {"erase_area", "data"}},
        {.name = "difference image on its base",
         .image = {.sw_type = 6, .more = diff_base("14.03.00", "14:58:38")},
         .steps = {"sw_info", "eot"}},
        {.name = "difference image on another base",
         .image = {.sw_type = 6, .more = diff_base("14.03.00", "14:58:39")},
         .exit_code = 145,
         .texts = {message_text(Msg::diff_software_mismatch)},
         .not_steps = {"erase_area", "abort"}},
        {.name = "unknown software type",
         .image = {.sw_type = 7},
         .exit_code = 130,
         .texts = {summary + "130"},
         .steps = {"data", "abort"},
         .not_steps = {"eot"}},
        {.name = "compressed transfer",
         .phone = "update_baud=115200",
         .image = {.family = 3, .more = compressed()},
         .texts = {"kB decomp.)", message_text(Msg::statistics_title)},
         .steps = {"compression_baud", "compression_on", "compression_end"}},
        {.name = "compression refused",
         .phone = "update_baud=115200,compression=no",
         .image = {.family = 3, .more = compressed()},
         .exit_code = 400,
         .texts = {message_text(Msg::compression_not_supported)},
         .steps = {"compression_on", "abort"},
         .not_steps = {"data"}},
        {.name = "map information of 62 bytes",
         .image = {.more = map_info(62)},
         .check = map_info_sent(62, 1)},
        {.name = "map information of 63 bytes",
         .image = {.more = map_info(63)},
         .check = map_info_sent(63, 2)},
        {.name = "flash too small",
         .image = {.more = records({{torv::kTagFlashSizeNeeded, torv::test::be32(2 << 20)}})},
         .exit_code = 101,
         .texts = {message<Msg::software_size_needed>(2048) +
                       message<Msg::flash_size_available>(1024),
                   summary + "101"},
         .steps = {"abort"},
         .not_steps = {"test_area"}},
        {.name = "unknown flash",
         .phone = "flash_known=no",
         .exit_code = 123,
         .texts = {message<Msg::flash_unknown_ids>(0x01, 0x5B, 0x01, 0x5B),
                   message_text(Msg::flash_not_supported)},
         .steps = {"abort"}},
        {.name = "known flash, not supported",
         .phone = "flash_known=unsupported",
         .exit_code = 123,
         .texts = {message_text(Msg::flash_not_supported)},
         .absent = {"unknown flash"},
         .steps = {"abort"}},
        {.name = "unknown flash, simulated",
         .phone = "flash=0x0001:0x22AA,flash_known=no",
         .ini = "SIMULATE_FLASH 43521 WITH_FLASH 23297\n",  // AA01h with the algorithms of 5B01h
         .texts = {message<Msg::flash_simulated>(0xAA, 0x01), message_text(Msg::statistics_title)},
         .steps = {"simulate_flash"}},
        {.name = "flash-code answer not understood",
         .phone = "flash_code=9",
         .exit_code = 33,
         .texts = {message_text(Msg::flash_id_invalid_answer), summary + "33"},
         .steps = {"abort"}},
        {.name = "erase area outside the flash",
         .image = {.areas = {{0x010000, 0x01FFFF}, {0x100000, 0x10FFFF}}},
         .exit_code = 31,
         .texts = {message_text(Msg::area_test_invalid_address)},
         .steps = {"abort"},
         .not_steps = {"erase_area"}},
        {.name = "whole-flash erase not confirmed",
         .phone = "erase_info=0x11",
         .image = {.areas = kWholeFlash},
         .exit_code = 32,
         .texts = {summary + "32"},
         .steps = {"abort"},
         .not_steps = {"data"}},
        {.name = "no statistics",
         .phone = "statistics=none",
         .exit_code = 85,
         .texts = {message_text(Msg::nothing_else_received), summary + "85"},
         .absent = {message_text(Msg::statistics_title)}},
        {.name = "statistics of 32 bytes",
         .phone = "statistics=32",
         .texts = {message<Msg::statistics_flash_code>(0), message<Msg::statistics_update_count>(0),
                   message<Msg::statistics_erase_pulses>(0),
                   message<Msg::statistics_interruptions>(0)}},
        {.name = "NOPATCH",
         .args = {"/nopatch"},
         .texts = {"\nNo BOOT-GOOD-Patch started -> Mobile can not work ! \n", "run-time:"},
         .absent = {message_text(Msg::statistics_title)},
         .steps = {"abort"},
         .not_steps = {"eot"}},
        {.name = "NAK storm during the transfer",
         .phone = "nak=data@3:10",
         .exit_code = 82,
         .texts = {message<Msg::block_refused_too_often>(2, 10)}},
        {.name = "phone falls silent during the transfer",
         .phone = "silent=data@3",
         .exit_code = 81,
         .texts = {message<Msg::ack_timeout>(20), message<Msg::characters_sent>(138),
                   message<Msg::blocks_sent>(2)}},
        {.name = "phone sends a block of its own during the transfer",
         .phone = "own_block=data@3",
         .exit_code = 85,
         .texts = {summary + "85"},
         .steps = {"abort"},
         .not_steps = {"data@4"}},
        {.name = "a text of the phone in place of the statistics",
         .phone = "own_block=eot",
         .exit_code = 85,
         .texts = {"BUSY", message_text(Msg::nothing_else_received), summary + "85"},
         .absent = {message_text(Msg::statistics_title)}},
        {.name = "switch-on test asked for",
         .ini = "SWITCH_ON = YES\n",
         .texts = {message_text(Msg::statistics_title), message_text(Msg::phone_switching_on),
                   message<Msg::update_succeeded>("14.03.00")}},
    };
    for (const Scenario& s : scenarios) {
        run_scenario(s);
    }
}

TEST_F(UpdateRunTest, EveryFamilyAndAsicIsBootedAndUpdated) {
    torv::set_language(1);
    const struct {
        uint8_t family;
        uint8_t asic;
        int exit_code;
    } cases[] = {
        {0, 0, 0},
        {0, 1, 0},
        // V4 phones have no update software for the Lindhaven ASIC: the loader gets none and
        // starts none.
        {1, 0, 124},
        {1, 1, 0},
        {2, 1, 0},
    };
    for (const auto& c : cases) {
        const std::string family = std::to_string(c.family);
        run_scenario({.name = "family " + family + ", ASIC " + std::to_string(c.asic),
                      .image = {.family = c.family, .asic = c.asic},
                      .exit_code = c.exit_code,
                      .texts = {message<Msg::boot_connecting>("Plix/HiPlix"),
                                message_text(Msg::update_software_sending),
                                c.exit_code == 0 ? message_text(Msg::statistics_title)
                                                 : "!!! exitcode 124 !!!"},
                      .booted_phone = "family=" + family +
                                      (c.asic == 1 ? ",asic=mosbruck" : ",asic=lindhaven")});
    }
}

TEST_F(UpdateRunTest, AnAppendedImageMustSuitTheSoftwareInTheV4Phone) {
    torv::set_language(1);
    // The phone's software: 14.03.00, S25, version 10h; the image's: 12.03.01, S25, 20h.
    run_scenario(
        {.name = "the phone's own project",
         .image = {.family = 1},
         .texts = {message_text(Msg::flash_area_erase), message_text(Msg::statistics_title)},
         .absent = {"flash code"},  // no flash code or erase pulses for an appended image
         .steps = {"sw_info"},
         .booted_phone = "family=1",
         .appended = true});
    // An appended image always has the phone checked first (NOCHECK does not apply to it), by
    // the same rules: the phone is refused before it is booted.
    run_scenario({.name = "another project",
                  .phone = "project=ORCA",
                  .image = {.family = 1},
                  .exit_code = 34,
                  .texts = {message<Msg::other_phone_type_refused>("S25", "ORCA"),
                            message_text(Msg::update_conditions_error)},
                  .not_steps = {"tsw", "erase_area", "abort"},
                  .booted_phone = "family=1",
                  .appended = true});
    run_scenario({.name = "a newer version in the phone",
                  .phone = "sw_version=0x21",
                  .image = {.family = 1},
                  .exit_code = 34,
                  .texts = {message<Msg::older_version_refused>(0x20, 0x21),
                            message_text(Msg::update_conditions_error)},
                  .not_steps = {"tsw"},
                  .booted_phone = "family=1",
                  .appended = true});
}

TEST_F(UpdateRunTest, AnErrorBlockAtAnyStepEndsWithThePhonesCode) {
    torv::set_language(1);
    const Image plain;
    const Image whole{.areas = kWholeFlash};
    const Image based{.sw_type = 6, .more = diff_base("14.03.00", "14:58:38")};
    const Image splitted{.sw_type = 5, .more = split(0xFFFFFFFF)};
    const Image packed{.family = 3, .more = compressed()};
    const Image mapped{.more = map_info(70)};
    const struct {
        const char* step;
        const Image& image;
        const char* phone;
    } steps[] = {
        {"tsw@2", plain, ""},
        {"tsw_eot", plain, ""},
        {"map_info_start", mapped, ""},
        {"map_info_data@2", mapped, ""},
        {"map_info_end", mapped, ""},
        {"flash_code", plain, ""},
        {"flash_list@2", plain, ""},
        {"flash_size", plain, ""},
        {"sw_info", based, ""},
        {"split_id", splitted, ""},
        {"test_area@2", plain, ""},
        {"erase_area", plain, ""},
        {"erase_flash", whole, ""},
        {"alignment", plain, ""},
        {"compression_on", packed, "update_baud=115200"},
        {"data@3", plain, ""},
        {"compression_end", packed, "update_baud=115200"},
        {"data@10", plain, ""},  // the programming date
        {"split_values", splitted, ""},
        {"eot", plain, ""},
    };
    for (const auto& st : steps) {
        run_scenario({.name = st.step,
                      .phone = std::string(st.phone) + ",error=" + st.step + ":0x42",
                      .image = st.image,
                      .exit_code = 1066,
                      .texts = {message<Msg::phone_error_unknown>(0x42)},
                      .steps = {"abort"}});
    }
    // A check-sum error in the phone's final test: the phone has ended the update itself.
    run_scenario({.name = "checksum error",
                  .phone = "error=eot:0x86",
                  .exit_code = 1134,
                  .texts = {message_text(Msg::phone_checksum_error)},
                  .not_steps = {"abort"}});
}

}  // namespace
