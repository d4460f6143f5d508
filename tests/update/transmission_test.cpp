// The mobile software's transmission: compression, and the ends of a transmission that failed.

#include "update/transmission.h"

#include <gtest/gtest.h>

#include "update/update_fixture.h"

namespace {

using torv::format;
using torv::message;
using torv::message_text;
using torv::Msg;

class TransmissionTest : public torv::test::UpdateStepTest {
protected:
    std::optional<int> switch_compression_on() {
        return exit_code_of([&] {
            torv::send_compression_baud(kPort, 57600);
            torv::await_answer(kPort, answer, &torv::on_phone_error, &torv::fail_compression,
                               torv::MI_COMPRESSION_STATE, torv::send_compression_on(kPort, header),
                               torv::kAnswerWait);
            torv::check_compression(kPort, answer);
        });
    }
};

TEST_F(TransmissionTest, CompressionIsSwitchedOnWithTheHeadersParameters) {
    header.compression_word1 = 0x1234;
    header.compression_byte1 = 5;
    header.compression_byte2 = 6;
    header.compression_word3 = 0x789A;
    header.compression_word4 = 0xBCDE;
    header.compression_word5 = 0x0F01;
    start_update_software("compression=yes");
    EXPECT_EQ(switch_compression_on(), std::nullopt) << out();
    EXPECT_TRUE(log().compression_on);
    EXPECT_EQ(log().compression_baud, 57600u);
    EXPECT_EQ(log().compression_parameters,
              (torv::test::Bytes{0x34, 0x12, 5, 6, 0x9A, 0x78, 0xDE, 0xBC, 0x01, 0x0F}));
}

TEST_F(TransmissionTest, APhoneWithoutTheDecompressorEndsTheUpdate) {
    start_update_software("compression=no");
    expect_end(switch_compression_on(), 400);
    EXPECT_TRUE(printed(message_text(Msg::compression_not_supported)));
    EXPECT_EQ(received("abort"), 1u);
}

TEST_F(TransmissionTest, NoAnswerToCompressionOnEndsWithOneNotZero) {
    start_update_software("silent=compression_on");
    expect_end(switch_compression_on(), 1);
}

TEST_F(TransmissionTest, EachTransmissionResultHasItsEnd) {
    const struct {
        int result;
        int xbi_mode;
        std::optional<int> exit_code;
        std::string text;  // printed without extended error information
    } cases[] = {
        {0, 1, std::nullopt, ""},
        {1, 1, 81, ""},
        {2, 1, 82, ""},
        {3, 1, 83, "!!! exitcode 83 !!!"},
        {4, 1, 84, "!!! exitcode 84 !!!"},
        {5, 1, 8, message_text(Msg::msw_no_memory)},
        {7, 1, 13, "!!! exitcode 13 !!!"},
        {8, 1, 86, message<Msg::phone_software_destroyed_after>(0u)},
        {8, 0, 86, message_text(Msg::phone_software_defective)},
        {9, 1, 85, "!!! exitcode 85 !!!"},  // a block of the file could not be read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        host.clear_console();
        torv::set_update_xbi_file_mode(c.xbi_mode);
        EXPECT_EQ(exit_code_of([&] { torv::fail_mobile_software(c.result); }), c.exit_code);
        EXPECT_TRUE(printed(c.text)) << out();
    }
}

}  // namespace
