// Flash identification, test and erase against the simulated phone's update software.

#include "update/flash.h"

#include <gtest/gtest.h>

#include "update/update_fixture.h"

namespace {

using torv::format;
using torv::message;
using torv::message_text;
using torv::Msg;

class FlashTest : public torv::test::UpdateStepTest {
protected:
    // Asks for the flash code and checks the answer, as the run does.
    std::optional<int> identify(int we_type = 0, int boot_family = 1) {
        return exit_code_of([&] {
            torv::await_answer(kPort, answer, &torv::on_phone_error, &torv::fail_flash_code,
                               torv::MI_FLASH_CODE, torv::request_flash_code(kPort, we_type),
                               torv::kAnswerWait);
            torv::check_flash_code(kPort, answer, boot_family);
        });
    }
    std::optional<int> erase_areas(const std::vector<torv::EraseArea>& areas) {
        return exit_code_of([&] { torv::test_and_erase_areas(kPort, areas, answer); });
    }
};

TEST_F(FlashTest, ChipsAreShownByTheirStyleCountAndTheSoftwaresSource) {
    const std::string cmcm = "AMD 29LV800-Bot  8 MBit : MCM";
    const struct {
        torv::FlashEntry entry;
        int count;
        int index;
        int xbi_mode;
        std::string text;
    } cases[] = {
        {{0x0001, 0x225B}, 1, 0, 1, message<Msg::flash_erase_hc>(0x5B01, cmcm)},
        {{0x0001, 0x225B}, 2, 1, 1, message<Msg::flash_n_erase_hc>(2, 0x5B01, cmcm)},
        {{0x0099, 0x0077}, 1, 0, 1, message<Msg::flash_erase_hc>(0x7799, "unbekannt")},
        // The name keeps its double and trailing blanks.
        {{0x0001, 0x00C7},
         1,
         0,
         1,
         "\nthe flash HC: C701 = AMD  29LV116BT Top 16 MBit  will be erased"},
        {{0x0020, 0x8890},
         1,
         0,
         1,
         message<Msg::flash_erase_mid_did>(0x0020, 0x8890, "STM 28W160BT Top 16 MBit")},
        {{0x0020, 0x8890},
         2,
         0,
         1,
         message<Msg::flash_n_erase_mid_did>(1, 0x0020, 0x8890, "STM 28W160BT Top 16 MBit")},
        // The Fujitsu Top 16 MBit is shown by its IDs on a phone with two flashes only.
        {{0x0004, 0x22E4}, 1, 0, 1, message<Msg::flash_erase_hc>(0xE404, "Fujitsu Top 16 MBit")},
        {{0x0004, 0x22E4},
         2,
         1,
         1,
         message<Msg::flash_n_erase_mid_did>(2, 0x0004, 0x22E4, "Fujitsu Top 16 MBit")},
        // With the software appended to the program every chip is only "the flash area".
        {{0x0020, 0x8890}, 1, 0, 0, message_text(Msg::flash_area_erase)},
        {{0x0001, 0x225B}, 2, 1, 0, message_text(Msg::flash_area_erase)},
        // A top-boot chip gets the warning.
        {{0x0001, 0x003E},
         1,
         0,
         1,
         message<Msg::flash_erase_hc>(0x3E01, "AMD 29LV008-Top  8 MBit") +
             message_text(Msg::flash_unsuitable_for_eeprom)},
    };
    for (const auto& c : cases) {
        host.clear_console();
        torv::set_update_xbi_file_mode(c.xbi_mode);
        torv::show_flash(c.entry, c.count, c.index);
        EXPECT_EQ(out().find(c.text), 0u) << out();
        EXPECT_EQ(out().find(message_text(Msg::flash_unsuitable_for_eeprom)) != std::string::npos,
                  c.text.ends_with(message_text(Msg::flash_unsuitable_for_eeprom)))
            << out();
    }
}

TEST_F(FlashTest, TheFlashCodeAnswerNamesTheChipOrEndsTheUpdate) {
    const struct {
        const char* phone;
        std::optional<int> exit_code;
        std::vector<std::string> texts;
    } cases[] = {
        {"", std::nullopt, {message<Msg::flash_erase_hc>(0x5B01, "AMD 29LV800-Bot  8 MBit : MCM")}},
        {"flash_known=unsupported", 123, {message_text(Msg::flash_not_supported)}},
        {"flash_known=no",
         123,
         {message<Msg::flash_unknown_ids>(0x01, 0x5B, 0x01, 0x5B) +
          message_text(Msg::flash_not_supported)}},
        // A result the update software has no meaning for.
        {"flash_code=7", 33, {message_text(Msg::flash_id_invalid_answer)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phone);
        fresh();
        start_update_software(c.phone);
        const std::optional<int> code = identify();
        EXPECT_EQ(code, c.exit_code) << out();
        for (const std::string& text : c.texts) {
            EXPECT_TRUE(printed(text)) << out();
        }
        EXPECT_EQ(received("abort") != 0, c.exit_code.has_value())
            << "a refused flash is answered with MI_ABORT";
    }
}

TEST_F(FlashTest, AnUnknownFlashCanBeSimulatedByAKnownOne) {
    start_update_software("flash=0x0001:0x22AA,flash_known=no");
    torv::send_flash_simulation(kPort, 0xAA01, 0x3701);
    EXPECT_EQ(identify(), std::nullopt) << out() << record();
    // The unknown chip's own IDs first (high byte first), then the chip whose algorithms are used.
    EXPECT_TRUE(printed(message<Msg::flash_simulated>(0xAA, 0x01) +
                        message<Msg::flash_erase_hc>(0x3701, "AMD 29LV008-Bot  8 MBit")))
        << out();
}

TEST_F(FlashTest, TheWriteEnableTypeFromTheFileGoesAsZero) {
    start_update_software();
    (void)identify(9);
    EXPECT_EQ(log().we_type, 0);
    fresh();
    start_update_software();
    (void)identify(6);
    EXPECT_EQ(log().we_type, 6);
}

TEST_F(FlashTest, AFlashTooSmallForTheSoftwareEndsTheUpdate) {
    const uint32_t one_mb = 8 * 131072;
    for (const uint32_t needed : {one_mb, one_mb + 1}) {
        SCOPED_TRACE(needed);
        fresh();
        start_update_software("flash_size=8");
        const std::optional<int> code = exit_code_of([&] {
            torv::await_answer(kPort, answer, &torv::on_phone_error, &torv::fail_flash_size,
                               torv::MI_FLASH_SIZE, torv::request_flash_size(kPort),
                               torv::kAnswerWait);
            torv::check_flash_size(kPort, answer, needed);
        });
        if (needed == one_mb) {
            EXPECT_EQ(code, std::nullopt) << "a flash of exactly the size needed will do";
            continue;
        }
        expect_end(code, 101);
        EXPECT_TRUE(printed(message<Msg::software_size_needed>(1024) +
                            message<Msg::flash_size_available>(1024)))
            << out();
        EXPECT_EQ(received("abort"), 1u);
    }
}

TEST_F(FlashTest, AreasAreAllTestedThenErasedByTheirBlockNumbers) {
    start_update_software("flash_size=32,sector_kb=64");  // 4 MB in 64 blocks
    std::vector<torv::EraseArea> areas{{0x010000, 0x02FFFF}, {0x200000, 0x20FFFF}};
    EXPECT_EQ(erase_areas(areas), std::nullopt) << out() << record();
    EXPECT_EQ(log().erased_areas, (std::vector<std::array<uint8_t, 2>>{{1, 2}, {32, 32}}));
    // Every erase waits up to 200 s for its answer and shows a dot for each second it took.
    EXPECT_NE(out().find(".."), std::string::npos);

    // More areas than a small table would hold: every one of them is erased.
    fresh();
    start_update_software("flash_size=32,sector_kb=64,erase_area_ms=1");
    areas.clear();
    for (uint32_t block = 0; block < 60; ++block) {
        areas.push_back({block * 0x10000, block * 0x10000 + 0xFFFF});
    }
    EXPECT_EQ(erase_areas(areas), std::nullopt) << out();
    EXPECT_EQ(log().erased_areas.size(), 60u);
    EXPECT_EQ(log().erased_areas.back(), (std::array<uint8_t, 2>{59, 59}));
}

TEST_F(FlashTest, AnAreaOutsideTheFlashStopsTheUpdateBeforeAnythingIsErased) {
    for (const int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        fresh();
        start_update_software("flash_size=8");  // 1 MB
        torv::set_update_xbi_file_mode(mode);
        expect_end(erase_areas({{0x000000, 0x00FFFF}, {0x100000, 0x10FFFF}}), 31);
        EXPECT_TRUE(log().erased_areas.empty()) << "nothing erased";
        EXPECT_EQ(received("abort"), 1u);
        // With an XBI file the operator is told; with an appended image it is an internal error.
        EXPECT_EQ(printed(message_text(Msg::area_test_invalid_address)), mode == 1) << out();
        EXPECT_EQ(printed("!!! exitcode 31 !!!"), mode == 0) << out();
    }
}

TEST_F(FlashTest, TheWholeFlashIsErasedAndTheEraseInfoChecked) {
    start_update_software("erase_flash_ms=3000");
    EXPECT_EQ(exit_code_of([&] { torv::erase_flash(kPort, answer); }), std::nullopt) << out();
    EXPECT_EQ(log().whole_erases, 1u);

    fresh();
    torv::set_ext_error_info(1);
    start_update_software("erase_info=0x11");
    expect_end(exit_code_of([&] { torv::erase_flash(kPort, answer); }), 32);
    EXPECT_TRUE(printed(message<Msg::erase_info_unknown_ei>(0x11))) << out();
    EXPECT_EQ(received("abort"), 1u);
}

}  // namespace
