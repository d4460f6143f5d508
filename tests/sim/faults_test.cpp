// Faults on cue: what a PC sees when the phone refuses, falls silent, reports an error or sends
// a block of its own, and a transfer through a noisy line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "booted.h"
#include "sim/flash.h"
#include "sim/phone.h"

namespace simtest {
namespace {

using sim::EventKind;
using sim::Stage;

// After booted(): the two update-software records and the end block were blocks 1 to 3.
constexpr int kFirstRequest = 4;

TEST(Faults, NaksTheNthBlockAsOftenAsTold) {
    auto pc = booted("nak=" + std::to_string(kFirstRequest) + ":3");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pc->send_block(control(0x21)), NAK) << i;
    }
    EXPECT_EQ(pc->send_block(control(0x21)), ACK);
    EXPECT_EQ(pc->read_block(3000), control(0x22, {8, 0}));
    pc->send({ACK});
    EXPECT_EQ(pc->send_block(control(0x21)), ACK) << "the next block is taken at once";
}

TEST(Faults, StaysSilentFromAStepOn) {
    auto pc = booted("silent=flash_size");
    EXPECT_EQ(pc->request(control(0x32, {1})), control(0x33, {1, 0x01, 0x5B, 0x01, 0x5B}));
    EXPECT_EQ(pc->send_block(control(0x21)), std::nullopt);
    EXPECT_EQ(pc->send_block(control(0x21)), std::nullopt);
    EXPECT_EQ(pc->send_block(control(0x50, {0x10})), std::nullopt);
    EXPECT_THAT(pc->phone().record().names(EventKind::Received), ::testing::Contains("flash_size"));
}

TEST(Faults, LosesPowerAtAStepAndStaysDeadUntilSwitchedOnAgainWithTheFlashAsTheCutLeftIt) {
    const Bytes rec1 = record(0x010000, filler(16, 1));
    const Bytes rec2 = record(0x010010, filler(16, 2));
    // At once as the second record arrives; 5 ms into the erase of the second area.
    for (const char* cut : {"data@2", "erase_area@2:5"}) {
        SCOPED_TRACE(cut);
        auto pc = booted(std::string("power_cut=") + cut + ",erase_area_ms=20");
        EXPECT_EQ(pc->request(control(0x55, {1, 1})), control(0x56, {1, 1}));
        const bool in_erase = std::string(cut).starts_with("erase");
        if (in_erase) {
            EXPECT_EQ(pc->send_block(control(0x55, {2, 2})), ACK) << "the erase was begun";
            EXPECT_EQ(pc->read_block(3000), Bytes{}) << "and never answered";
        } else {
            EXPECT_EQ(pc->send_block(rec1), ACK);
            EXPECT_EQ(pc->send_block(rec2), std::nullopt);
        }
        EXPECT_EQ(pc->phone().stage(), Stage::Off);
        // Neither the line nor the ignition reaches it.
        pc->pulse(210);
        EXPECT_EQ(pc->send_block(control(0x21)), std::nullopt);
        EXPECT_EQ(pc->phone().stage(), Stage::Off);
        EXPECT_EQ(pc->phone().kept_statistics().interruptions, 1u);

        pc->phone().power_cycle();
        EXPECT_EQ(pc->phone().stage(), Stage::BootRom);
        const auto flash = pc->phone().flash().bytes();
        EXPECT_EQ(flash[0x010000], in_erase ? 0xFF : rec1[4]) << "the flash as the cut left it";
        EXPECT_EQ(flash[0x010010], 0xFF);
    }
}

TEST(Faults, ABurstOfNoiseStrikesTheBytesFromItsStepOn) {
    auto pc = booted("burst=flash_size:2");
    pc->send(control(0x21));
    pc->wait_ms(100);
    // What the PC's receiver reads: a struck frame is a changed byte or one with an error.
    std::vector<platform::ReceivedByte> got;
    while (const auto frame = pc->line().receive_frame()) {
        got.push_back(*frame);
    }
    const auto struck = [&](std::size_t i, uint8_t sent) {
        return got[i].value != sent || got[i].parity_error || got[i].framing_error;
    };
    ASSERT_EQ(got.size(), control(0x22, {8, 0}).size() + 1);
    EXPECT_TRUE(struck(0, ACK)) << "the acknowledgement is struck";
    EXPECT_TRUE(struck(1, 0xFF)) << "and the answer's first byte";
    pc->send({NAK});
    EXPECT_EQ(pc->read_block(3000), control(0x22, {8, 0})) << "the burst is over";
}

TEST(Faults, SendsAnErrorBlockInPlaceOfTheAcknowledgement) {
    struct Case {
        const char* option;
        std::vector<Bytes> before;
        Bytes block;
        Bytes error;
    };
    const Bytes rec1 = record(0x010000, filler(16, 1));
    const Bytes rec2 = record(0x010010, filler(16, 2));
    const Case cases[] = {
        {"error=erase_flash:0x60:0x03:0x05",
         {},
         control(0x50, {0x10}),
         control(0x18, {0x60, 0x03, 0x05})},
        {"error=flash_code:0x87", {}, control(0x32, {1}), control(0x18, {0x87})},
        {"error=data@2:0x86", {control(0x50, {0x10}), rec1}, rec2, control(0x18, {0x86})},
        {"error=#4:0x00", {}, control(0x21), control(0x18, {0x00})},
    };
    for (const Case& c : cases) {
        auto pc = booted(std::string(c.option) + ",erase_flash_ms=10");
        for (const Bytes& b : c.before) {
            EXPECT_EQ(pc->send_block(b), ACK) << c.option;
            if (b[0] == 0xFF) {
                pc->read_block(3000);
                pc->send({ACK});
            }
        }
        pc->send(c.block);
        EXPECT_EQ(pc->read_block(3000), c.error) << c.option;
        pc->send({ACK});
        EXPECT_EQ(pc->send_block(control(0xF0)), ACK) << c.option;
        EXPECT_EQ(pc->phone().stage(), Stage::Aborted);
    }
}

TEST(Faults, SendsABlockOfItsOwnInPlaceOfTheAcknowledgement) {
    auto pc = booted("own_block=flash_code,own_block=#6:0x31");
    pc->send(control(0x32, {1}));
    EXPECT_EQ(pc->read_block(3000), control(0x20, {'B', 'U', 'S', 'Y'}));
    // A PC that expects no answer takes the block without acknowledging and goes on.
    EXPECT_EQ(pc->request(control(0x21)), control(0x22, {8, 0}));
    pc->send(control(0x32, {1}));
    EXPECT_EQ(pc->read_block(3000), control(0x31));
}

TEST(Faults, ARepeatedBlockIsAcknowledgedAgainButWrittenOnce) {
    auto pc = booted("erase_flash_ms=10");
    EXPECT_EQ(pc->request(control(0x50, {0x10})), control(0x51, {0x10}));
    const Bytes r = record(0x010000, filler(64, 1));
    EXPECT_EQ(pc->send_block(r), ACK);
    EXPECT_EQ(pc->send_block(r), ACK) << "the PC did not see the first ACK";
    EXPECT_EQ(pc->phone().update_log().records_programmed, 1u);
    EXPECT_EQ(sim::first_difference(pc->phone().flash(), r), std::nullopt);
}

// A PC that tries each block up to ten times, as the update link does: on a refusal or a
// garbled answer after the line has gone quiet, on a time-out at once.
bool send_with_retries(ScriptedPc& pc, const Bytes& block) {
    for (int tries = 0; tries < 10; ++tries) {
        pc.send(block);
        const auto answer = pc.read_byte(3000);
        if (answer == ACK) {
            return true;
        }
        if (answer) {
            pc.drain(150);
        }
    }
    return false;
}

// A transfer of 40 records through the noise; the phone's record of it.
std::string noisy_transfer(const std::string& noise, bool expect_refusals) {
    ScriptedPc p("family=1,flash_init=erased," + noise);
    const std::vector<Bytes> blocks{filler(230, 1), filler(192, 2), filler(164, 3), filler(242, 4)};
    // The boot ROM dialogue has no retries of its own here: knock until it works.
    bool greeted = false;
    for (int attempt = 0; attempt < 20 && !greeted; ++attempt) {
        greeted = p.plix_boot(28800, Parity::Even, blocks);
        p.drain(300);
    }
    EXPECT_TRUE(greeted) << p.record();
    p.open(115200, Parity::Even);
    p.send({ACK});
    Bytes image;
    for (uint32_t i = 0; i < 40; ++i) {
        const Bytes r = record(0x020000 + 64 * i, filler(64, static_cast<uint8_t>(i)));
        image.insert(image.end(), r.begin(), r.end());
        EXPECT_TRUE(send_with_retries(p, r)) << i << "\n" << p.record();
    }
    const auto naks = p.phone().record().find(EventKind::Sent, "nak");
    if (expect_refusals) {
        EXPECT_FALSE(naks.empty()) << "the noise should have cost a block or two";
    }
    // Update-software records are kept in RAM; send the same ones to the flash for the check.
    EXPECT_TRUE(send_with_retries(p, kEot));
    p.drain(300);
    p.send({ACK});
    for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_TRUE(
            send_with_retries(p, record(0x020000 + 64 * i, filler(64, static_cast<uint8_t>(i)))));
    }
    EXPECT_EQ(sim::first_difference(p.phone().flash(), image), std::nullopt) << p.record();
    return p.record();
}

TEST(Faults, ANoisyLineCostsRetriesButTheDataArrivesAndTheNoiseRepeats) {
    const std::string first = noisy_transfer("noise=0.002,seed=7", true);
    EXPECT_EQ(noisy_transfer("noise=0.002,seed=7", true), first) << "same seed, same session";
    EXPECT_NE(noisy_transfer("noise=0.002,seed=8", false), first);
}

TEST(Faults, OnAnEvenParityLineTheNoiseShowsAsParityErrorsAndThePhoneRefusesTheirBlocks) {
    const std::string text = noisy_transfer("noise=0.003,seed=5", true);
    EXPECT_NE(text.find("bad block (parity error)"), std::string::npos) << text;
}

// A port without a wire, as a pty is: bytes come as they were sent, sent bytes are kept.
class WirelessPort final : public sim::PhonePort {
public:
    void configure(const platform::LineConfig& c) override { m_config = c; }
    [[nodiscard]] platform::LineConfig config() const override { return m_config; }
    void transmit(uint8_t byte) override { sent.push_back(byte); }
    [[nodiscard]] bool tx_idle() override { return true; }
    std::optional<platform::ReceivedByte> receive() override {
        if (incoming.empty()) {
            return std::nullopt;
        }
        const uint8_t b = incoming.front();
        incoming.pop_front();
        return platform::ReceivedByte{b, false, false};
    }
    [[nodiscard]] std::optional<bool> ignition() override { return std::nullopt; }
    [[nodiscard]] std::optional<uint32_t> far_rate() override { return std::nullopt; }
    [[nodiscard]] std::string name() const override { return "wireless"; }

    std::deque<uint8_t> incoming;
    Bytes sent;

private:
    platform::LineConfig m_config{};
};

TEST(Faults, WithoutAWireThePhoneStrikesTheFramesItself) {
    // Every frame struck: a knock (00h, 8E1) with any of its bits flipped arrives with a parity
    // or framing error, so the boot ROM never takes one.
    sim::Scenario sc;
    std::string error;
    ASSERT_TRUE(sim::apply_options("family=1,noise=1,seed=4", sc, error)) << error;
    WirelessPort port;
    sim::SimPhone phone(sc, port);
    uint64_t now = 0;
    for (int i = 0; i < 200; ++i) {
        port.incoming.push_back(0x00);
        phone.run(now += 1'000'000);
    }
    const sim::SessionRecord& record = phone.record();
    EXPECT_EQ(record.count(EventKind::Received, "knock"), 0u) << record.text();
    EXPECT_GT(record.count(EventKind::Ignored, "not a knock (parity error)"), 0u);
    EXPECT_GT(record.count(EventKind::Ignored, "not a knock (framing error)"), 0u);
    EXPECT_TRUE(port.sent.empty());
}

TEST(Faults, LostBytesCostRetriesButTheDataArrives) {
    // A byte lost on the wire leaves its block short: the phone breaks it off and refuses it.
    const std::string text = noisy_transfer("loss=0.002,seed=3", false);
    EXPECT_NE(text.find("block broken off"), std::string::npos);
}

}  // namespace
}  // namespace simtest
