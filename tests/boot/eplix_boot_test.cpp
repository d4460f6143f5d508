// The E-Plix boot dialogue against the simulated phone, and against a scripted phone where the
// phone has to say something no simulated phone says, all in virtual time.

#include "boot/eplix_boot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/phone_code.h"
#include "link/scripted_phone.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "service/kdl.h"
#include "support/sim_phone_pc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::EventKind;

constexpr int kPort = 0;  // COM1
constexpr int kBootIndex = 7;
constexpr int kReceiveSize = 1024;

using torv::test::framed_block;

class EplixBootTest : public torv::test::SimPhonePcTest {
protected:
    ~EplixBootTest() override { (void)torv::kdl_close(kPort); }

    // Boots the phone of `options` over a service-link connection opened at 57600.
    int boot(const std::string& options, int baud_index, int plus, bool fast_card = false) {
        (void)torv::kdl_close(kPort);
        platform::set_fast_card(fast_card);
        attach_phone(options);
        platform::current_machine().install_serial_ports();  // also a machine of the test's own
        (void)torv::kdl_open(kPort, kBootIndex, kReceiveSize);
        return torv::EplixBoot(kPort, baud_index, plus);
    }

    [[nodiscard]] const sim::SessionRecord& events() { return phone().record(); }
    [[nodiscard]] std::size_t received(const std::string& what) {
        return events().find(EventKind::Received, what).size();
    }
};

struct SwitchCase {
    const char* name;
    const char* options;
    int baud_index;
    int plus;
    bool fast_card;
    int index_after;      // the service link's rate when the boot is over
    uint32_t phone_baud;  // the rate the phone's loader listens at
    bool switched;        // the switch block and its handshake went over the line
};

class EplixBootSwitch : public EplixBootTest, public testing::WithParamInterface<SwitchCase> {};

// Every family boots with its own block 1; the switch runs for the indexes 9 to 13 only, and a
// refused switch still completes the boot at 57600.
TEST_P(EplixBootSwitch, BootsAndEndsAtTheRateReached) {
    const SwitchCase& c = GetParam();
    ASSERT_EQ(boot(c.options, c.baud_index, c.plus, c.fast_card), 1) << torv::EplixMessage() << "\n"
                                                                     << record();
    EXPECT_EQ(torv::EplixResult(), torv::kEplixOk);
    EXPECT_EQ(torv::EplixMaskNumber(), 0xA3);
    EXPECT_FALSE(pc_dtr()) << "the ignition is let go once the boot ROM has answered";
    EXPECT_STREQ(torv::EplixMessage(), "received prompt for BOT block 6, sending Botblock 6");
    EXPECT_EQ(torv::EplixBootOk(kPort), 1) << record();
    EXPECT_EQ(phone().stage(), sim::Stage::Loader);
    EXPECT_EQ(torv::kdl_baud_index(kPort), c.index_after);
    EXPECT_EQ(phone().line().baud, c.phone_baud);

    // The blocks as the boot ROM took them, in order, each framed with its check byte.
    const auto blocks = torv::data::eplix_boot_blocks();
    const Bytes first = framed_block(blocks[c.plus != 0 ? 1 : 0].bytes);
    ASSERT_EQ(received("boot1"), 1u);
    EXPECT_EQ(events().find(EventKind::Received, "boot1")[0].bytes, first);
    for (int n = 2; n <= 6; ++n) {
        const auto got = events().find(EventKind::Received, "boot" + std::to_string(n));
        ASSERT_EQ(got.size(), 1u) << n << "\n" << record();
        EXPECT_EQ(got[0].bytes, framed_block(blocks[static_cast<std::size_t>(n)].bytes)) << n;
    }
    if (!c.switched) {
        EXPECT_EQ(received("switch"), 0u) << "block 5 follows block 4";
        return;
    }
    const auto sw = events().find(EventKind::Received, "switch");
    ASSERT_EQ(sw.size(), 1u) << record();
    EXPECT_EQ(sw[0].bytes, framed_block(torv::data::switch_baudrate_block(c.baud_index)->bytes));
    EXPECT_EQ(received("switch done"), 1u) << "the last 72h";
}

INSTANTIATE_TEST_SUITE_P(
    Rates, EplixBootSwitch,
    testing::Values(SwitchCase{"eplix_115200", "family=3", 9, 0, false, 9, 115200, true},
                    SwitchCase{"eplix_200000_fast_card", "family=4", 10, 0, true, 10, 203000, true},
                    SwitchCase{"plus_400000_fast_card", "family=5", 12, 1, true, 12, 406000, true},
                    SwitchCase{"refused", "family=3,rate_switch=no", 9, 0, false, 7, 57600, true},
                    // No divisor of the PC's UART gives 230000 or 460000: the port stays at 57600,
                    // the phone hears no 72h at its new rate, and the boot goes on at 57600.
                    SwitchCase{"plus_230000", "family=5", 11, 1, false, 7, 57600, true},
                    SwitchCase{"eplix_460000_fast_card", "family=3", 13, 0, true, 7, 57600, true},
                    SwitchCase{"index_7", "family=3", 7, 0, false, 7, 57600, false},
                    SwitchCase{"index_8", "family=5", 8, 1, false, 7, 57600, false},
                    SwitchCase{"index_outside_the_table", "family=4", 14, 0, false, 7, 57600,
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
    const char* name;
    const char* options;
    int baud_index;
    int result;
    const char* message;
};

class EplixBootFails : public EplixBootTest, public testing::WithParamInterface<FailCase> {};

TEST_P(EplixBootFails, WithItsResultAndText) {
    const FailCase& c = GetParam();
    EXPECT_EQ(boot(c.options, c.baud_index, 0), 0) << record();
    EXPECT_EQ(torv::EplixResult(), c.result);
    EXPECT_STREQ(torv::EplixMessage(), c.message) << record();
}

constexpr const char* kBlock1Sent =
    "received prompt for BOT block 1, sending Botblock 1 (external or internal RAM)";

INSTANTIATE_TEST_SUITE_P(
    Phones, EplixBootFails,
    testing::Values(
        FailCase{"mask_57h", "family=4,mask=0x57", 9, 4,
                 "received wrong E-PLIX Masknumber (0x57), expected 0xA0-0xAF"},
        FailCase{"never_answers", "family=3,silent=sync", 9, 5, "no response from E-PLIX"},
        FailCase{"ram_ff", "family=3,memory_error=0x11", 9, 2, "mobile memory error testing 0xFF"},
        FailCase{"ram_patterns", "family=3,memory_error=0x12", 9, 2,
                 "mobile memory error testing patterns"},
        FailCase{"ram_00", "family=3,memory_error=0x13", 9, 2, "mobile memory error testing 0x00"},
        FailCase{"ram_other", "family=3,memory_error=0x14", 9, 3,
                 "mobile reports an unknown error"},
        FailCase{"wrong_prompt_2", "family=3,rom_answer=boot1:0x00", 9, 4,
                 "received unknown character (0x00), expecting prompt (0xA5) for BOT block 2"},
        FailCase{"single_byte_after_2", "family=3,rom_answer=boot2:0x06", 9, 4,
                 "expecting prompt (0xA5) for BOT block 3, received: 06"},
        FailCase{"wrong_prompt_4", "family=3,rom_answer=boot3:0x15", 9, 4,
                 "received unknown character (0x15), expecting prompt (0xA5) for BOT block 4"},
        FailCase{"wrong_switch_prompt", "family=3,rom_answer=boot4:0x5A", 9, 4,
                 "received unknown character (0x5A), expecting prompt (0xA5) for BOT block "
                 "\"Switch Baudrate\""},
        FailCase{"wrong_switch_ack", "family=3,rom_answer=switch:0x15", 9, 4,
                 "received unknown character (0x15), expecting ACK (0xA5) for BOT block "
                 "\"Switch Baudrate\""},
        FailCase{"wrong_prompt_5", "family=3,rom_answer=boot4:0x5A", 7, 4,
                 "received unknown character (0x5A), expecting prompt (0xA5) for BOT block 5"},
        FailCase{"wrong_prompt_6", "family=3,rom_answer=boot5:0x00", 9, 4,
                 "received unknown character (0x00), expecting prompt (0xA5) for BOT block 6"},
        // A time-out at each awaited byte; the message is the last progress text.
        FailCase{"silent_after_1", "family=3,silent=boot1", 9, 1, kBlock1Sent},
        FailCase{"silent_after_2", "family=3,silent=boot2", 9, 1,
                 "received prompt for BOT block 2, sending Botblock 2"},
        FailCase{"silent_after_3", "family=3,silent=boot3", 9, 1,
                 "received prompt for BOT block 3, sending Botblock 3"},
        FailCase{"silent_after_4_switch", "family=3,silent=boot4", 9, 1,
                 "received prompt for BOT block 4, sending Botblock 4"},
        FailCase{"silent_after_4", "family=3,silent=boot4", 7, 1,
                 "received prompt for BOT block 4, sending Botblock 4"},
        FailCase{"silent_after_switch_block", "family=3,silent=switch", 9, 1,
                 "received prompt for BOT block 4, sending Botblock 4"},
        FailCase{"silent_after_first_72h", "family=3,silent=switch_72h", 9, 1,
                 "switching to higher baudrate"},
        FailCase{"silent_after_verdict", "family=3,silent=switch_verdict", 9, 1,
                 "switching to higher baudrate"},
        FailCase{"silent_after_last_72h", "family=3,silent=switch_end", 9, 1,
                 "switching to higher baudrate 115200 Baud o. k."},
        FailCase{"silent_after_a_refusal", "family=3,rate_switch=no,silent=switch_end", 9, 1,
                 "switching to higher baudrate bad, going on with 57600 Baud"},
        FailCase{"silent_after_5", "family=3,silent=boot5", 9, 1,
                 "received prompt for BOT block 5, sending Botblock 5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EplixBootTest, AWrongMaskNumberIsKnockedTwoHundredTimesOnePollEach) {
    const double start = now_ms();
    EXPECT_EQ(boot("family=4,mask=0x57", 9, 0), 0);
    // The first 55h comes before the boot ROM runs, and is looked after for 22 ms; from the
    // first answer on, one 2 ms look per byte.
    EXPECT_EQ(received("sync"), 199u) << record();
    EXPECT_LT(now_ms() - start, 22 + 199 * 3.0);
    EXPECT_EQ(torv::EplixMaskNumber(), 0x57);
}

TEST_F(EplixBootTest, ASilentRomIsKnockedTwoHundredTimesLookingFor22MsEach) {
    const double start = now_ms();
    EXPECT_EQ(boot("family=3,silent=sync", 9, 0), 0);
    EXPECT_EQ(received("sync"), 199u) << record();
    EXPECT_GE(now_ms() - start, 200 * 22.0);
}

TEST_F(EplixBootTest, ABytesWaitIs55BiosTicks) {
    ASSERT_EQ(boot("family=3,silent=boot2", 9, 0), 0);
    const double sent = events().find(EventKind::Received, "boot2")[0].at_ns / 1e6;
    const double tick_ms = 65536 * 1000.0 / 1193182;
    EXPECT_GE(now_ms() - sent, 55 * tick_ms);
    EXPECT_LE(now_ms() - sent, 57 * tick_ms);
}

TEST_F(EplixBootTest, TheBootReadyBlockMissingOrWrong) {
    ASSERT_EQ(boot("family=3,silent=boot6", 9, 0), 1);
    EXPECT_EQ(torv::EplixBootOk(kPort), 0);
    ASSERT_EQ(boot("family=3,rom_answer=boot6:0x01", 9, 0), 1);
    EXPECT_EQ(torv::EplixBootOk(kPort), 0);
}

// A wait that runs over midnight, when the BIOS counter starts again at 0, ends 55 ticks after
// midnight.
TEST_F(EplixBootTest, AWaitOverMidnightEnds55TicksAfterIt) {
    host.set_start_time({2001, 3, 12, 23, 59, 59});
    platform::Machine late(host);  // its tick counter starts from the time above
    platform::MachineScope scope(late);
    const uint32_t before = platform::peekl(0x40, 0x6C);
    ASSERT_GT(before, 1573000u);
    // A wait that missed midnight would never end: stop it after a minute.
    struct Watchdog final : platform::SimPeer {
        uint64_t deadline_ns;
        explicit Watchdog(uint64_t d) : deadline_ns(d) {}
        void run(uint64_t now_ns) override {
            if (now_ns > deadline_ns) {
                throw std::runtime_error("the wait did not end");
            }
        }
    } watchdog(host.now_ns() + 60'000'000'000ull);
    host.add_peer(&watchdog);
    int booted = -1;
    EXPECT_NO_THROW(booted = boot("family=3,silent=boot1", 9, 0));
    host.remove_peer(&watchdog);
    EXPECT_EQ(booted, 0);
    EXPECT_EQ(torv::EplixResult(), torv::kEplixTimeout);
    const uint32_t after = platform::peekl(0x40, 0x6C);
    EXPECT_GE(after, 56u);
    EXPECT_LE(after, 57u);
    (void)torv::kdl_close(kPort);
}

// Responses no simulated phone gives, from a scripted one.
class EplixBootScripted : public torv::test::SimPcTest {
protected:
    EplixBootScripted() {
        (void)m_pair.b().configure({57600, 8, platform::Parity::None, 1});
        host.set_serial_line(1, &m_pair.a());
        machine.install_serial_ports();
        host.add_peer(&phone);
        (void)torv::kdl_open(kPort, kBootIndex, kReceiveSize);
    }
    ~EplixBootScripted() override {
        (void)torv::kdl_close(kPort);
        host.remove_peer(&phone);
        host.set_serial_line(1, nullptr);
        machine.install_serial_ports();
    }

    // The phone synchronises and takes blocks 1 and 2, then answers `after_two`.
    void answer_after_block_two(const Bytes& after_two) {
        const auto blocks = torv::data::eplix_boot_blocks();
        phone.skip_until(0x55)
            .send({0xA3})
            .expect(framed_block(blocks[0].bytes))
            .send({0xA5})
            .expect(framed_block(blocks[2].bytes))
            .send(after_two);
    }

    platform::SimLinePair m_pair{host, platform::Wiring::null_modem()};
    torv::test::ScriptedPhone phone{m_pair.b()};
};

struct ListCase {
    const char* name;
    Bytes answer;
    const char* message;
};

class EplixBootList : public EplixBootScripted, public testing::WithParamInterface<ListCase> {};

// An unexpected answer after block 2 is named byte by byte while the text is shorter than 100
// characters.
TEST_P(EplixBootList, NamesTheAnswerInHexadecimal) {
    const ListCase& c = GetParam();
    answer_after_block_two(c.answer);
    EXPECT_EQ(torv::EplixBoot(kPort, 9, 0), 0);
    EXPECT_EQ(torv::EplixResult(), torv::kEplixWrongByte);
    EXPECT_STREQ(torv::EplixMessage(), c.message);
    EXPECT_LE(std::string(torv::EplixMessage()).size(), torv::kEplixMessageMax);
    EXPECT_EQ(phone.mismatches(), std::vector<std::string>{});
}

Bytes long_frame() {
    Bytes b{0xFF, 0xFF, 0xFF, 0x40};
    for (int i = 0; i < 0x45; ++i) {
        b.push_back(static_cast<uint8_t>(0x10 + i));
    }
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EplixBootList,
    testing::Values(
        ListCase{"memory_error_with_a_wrong_check_byte",
                 {0xFF, 0xFF, 0xFF, 0x02, 0x18, 0x12, 0x00},
                 "expecting prompt (0xA5) for BOT block 3, received: FF FF FF 02 18 12 00"},
        ListCase{"frame_cut_short",
                 {0xFF, 0xFF, 0xFF, 0x02, 0x18},
                 "expecting prompt (0xA5) for BOT block 3, received: FF FF FF 02 18"},
        // 50 characters of text, 3 for each byte: the 17th byte takes it past 100.
        ListCase{"a_long_frame_stops_at_100_characters", long_frame(),
                 "expecting prompt (0xA5) for BOT block 3, received: FF FF FF 40 10 11 12 13 14 "
                 "15 16 17 18 19 1A 1B 1C"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
