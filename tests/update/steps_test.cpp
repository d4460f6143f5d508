// The steps of the update that belong to no narrower module: the update software and its end
// block, the map information, the timings, the software-information and split-identifier checks.

#include "update/steps.h"

#include <gtest/gtest.h>

#include <cstring>

#include "update/update_fixture.h"

namespace {

using torv::format;
using torv::message;
using torv::message_text;
using torv::Msg;
using torv::test::Bytes;

class StepsTest : public torv::test::UpdateStepTest {};

TEST_F(StepsTest, TheUpdateSoftwareGoesOutAndItsEndBlockStartsIt) {
    start_update_software();
    EXPECT_EQ(log().tsw_records, 2u);
    EXPECT_EQ(log().tsw_bytes, tsw_bytes.size());
    EXPECT_TRUE(printed(message_text(Msg::update_software_sending)));
}

TEST_F(StepsTest, AnUpdateSoftwareThatDoesNotGetThroughEndsTheRun) {
    const struct {
        const char* phone;
        int exit_code;
    } cases[] = {
        {"silent=tsw@2", 71},        // no acknowledgement in time
        {"nak=2:10", 72},            // refused ten times
        {"error=tsw@2:0x11", 1017},  // the loader reports a RAM error
        // A block of the loader's own in place of an acknowledgement: what it holds is not the
        // whole update software, and it must not be started.
        {"own_block=tsw@2", 75},
        {"silent=tsw_eot", 124},  // no MI_TSW_RUNNING after the end block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phone);
        fresh();
        start(c.phone);
        expect_end(run_steps(), c.exit_code);
        EXPECT_EQ(received("data"), 0u) << "nothing of the mobile software was sent";
        const bool aborted = received("abort") != 0;
        EXPECT_EQ(aborted, c.exit_code == 1017) << "only the phone's error is answered by MI_ABORT";
    }
}

TEST_F(StepsTest, MapInformationGoesInChunksOf62BytesAndTwoEndBlocks) {
    const struct {
        std::size_t size;
        std::size_t chunks;
    } cases[] = {{0, 0}, {1, 1}, {62, 1}, {63, 2}, {130, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fresh();
        start_update_software();
        Bytes map(c.size);
        for (std::size_t i = 0; i < map.size(); ++i) {
            map[i] = static_cast<uint8_t>(i + 1);
        }
        EXPECT_EQ(torv::send_map_info(kPort, map), 0);
        EXPECT_EQ(log().map_info_length, c.size);
        EXPECT_EQ(log().map_info, map);
        EXPECT_EQ(received("map_info_data"), c.chunks);
        // The first end block carries the first byte of the last chunk (00h without a chunk).
        const uint8_t first_of_last = c.size == 0 ? 0 : map[(c.chunks - 1) * 62];
        EXPECT_EQ(log().map_info_end, (Bytes{first_of_last, 0xFF}));
    }
}

TEST_F(StepsTest, OnlyAMultitaskingHostSendsTheTimings) {
    start_update_software();
    torv::adapt_timings(kPort, 1);
    EXPECT_FALSE(log().timing_a.has_value());
    torv::adapt_timings(kPort, 3);  // a DOS box of Windows
    EXPECT_EQ(log().timing_a, 200);
    EXPECT_EQ(log().timing_b, 30);
}

// The data of an MI_SW_INFO answer: date, time, project name (zero-padded), version.
Bytes sw_info(const std::string& date, const std::string& name, uint8_t version) {
    Bytes d(33, 0);
    std::memcpy(d.data(), date.data(), std::min<std::size_t>(8, date.size()));
    std::memcpy(d.data() + 8, "12:00:00", 8);
    std::memcpy(d.data() + 16, name.data(), std::min<std::size_t>(16, name.size()));
    d[32] = version;
    return d;
}

TEST_F(StepsTest, TheSoftwareInformationDecidesWhetherAnAppendedImageMayGoIn) {
    std::strcpy(header.sw_date, "12.03.01");
    std::strcpy(header.mobile, "ORCA_B");
    header.svn = 0x20;
    const std::string ff8(8, '\xFF');
    const std::string ff16(16, '\xFF');
    const struct {
        Bytes d;
        std::optional<int> exit_code;
        std::string text;
    } cases[] = {
        {sw_info("12.03.01", "ORCA_B", 0x20), std::nullopt, ""},  // the same software
        {sw_info("11.03.01", "ORCA", 0x1F), std::nullopt, ""},    // an older one, an equivalent
        {sw_info(ff8, "ORCA_B", 0x20), 142, message_text(Msg::software_info_unavailable)},
        {sw_info("1A.03.01", "ORCA_B", 0x20), 142,
         message_text(Msg::software_info_unavailable)},  // a letter in a digit
        {sw_info("13.03.01", "ORCA_B", 0x20), 143,
         message<Msg::older_date_refused>("12.03.01", "13.03.01")},
        {sw_info("12.03.01", ff16, 0x20), 142, message_text(Msg::software_info_unavailable)},
        {sw_info("12.03.01", "KESTREL", 0x20), 144,
         message<Msg::other_phone_type_refused>("ORCA_B", "KESTREL")},
        {sw_info("12.03.01", "ORCA_B", 0xFF), 142, message_text(Msg::software_info_unavailable)},
        {sw_info("12.03.01", "ORCA_B", 0x21), 143, message<Msg::older_version_refused>(0x20, 0x21)},
    };
    for (const auto& c : cases) {
        host.clear_console();
        EXPECT_EQ(exit_code_of([&] { torv::compare_sw_info(header, c.d); }), c.exit_code) << c.text;
        EXPECT_TRUE(printed(c.text)) << out();
    }
}

TEST_F(StepsTest, ADifferenceImageNeedsItsBaseInThePhone) {
    std::strcpy(header.text59a, "12.03.01");
    std::strcpy(header.text59b, "12:00:00");
    EXPECT_EQ(exit_code_of([&] { torv::compare_diff_base(header, sw_info("12.03.01", "X", 1)); }),
              std::nullopt);
    std::strcpy(header.text59b, "12:00:01");
    EXPECT_EQ(exit_code_of([&] { torv::compare_diff_base(header, sw_info("12.03.01", "X", 1)); }),
              145);
    EXPECT_TRUE(printed(message_text(Msg::diff_software_mismatch)));
    EXPECT_EQ(exit_code_of([&] {
                  torv::compare_diff_base(header, sw_info(std::string(8, '\xFF'), "X", 1));
              }),
              142);
}

TEST_F(StepsTest, SplitSoftwareNeedsThePhonesSplitIdentifier) {
    header.split_id = 0x12345678;
    header.split_id_address = 0x0007FFE0;
    start_update_software("split_id=0x12345678");
    EXPECT_EQ(exit_code_of([&] { torv::check_split_id(kPort, header, answer); }), std::nullopt)
        << out() << record();
    fresh();
    start_update_software("split_id=0x12345679");
    expect_end(exit_code_of([&] { torv::check_split_id(kPort, header, answer); }), 222);
    EXPECT_TRUE(printed(message<Msg::split_id_mismatch>(0x12345678u, 0x12345679u) +
                        message_text(Msg::aborting)))
        << out();
    EXPECT_EQ(received("abort"), 0u) << "the check sends no MI_ABORT";
}

TEST_F(StepsTest, AHandlerWithNothingToPassOnEndsWithOne) {
    EXPECT_EQ(torv::failure_exit_code(0), 1);
    EXPECT_EQ(exit_code_of([] { torv::fail_compression(0); }), 1);
    EXPECT_EQ(exit_code_of([] { torv::fail_alignment(3); }), 3);
}

}  // namespace
