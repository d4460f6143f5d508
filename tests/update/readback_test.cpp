// The read-back of the flash over the service link, against the simulated phone's running
// software in virtual time; and what the settings and the line make of the end of a run.

#include "update/readback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "support/service_link_phone.h"

namespace {

using torv::ReadbackEnd;

class ReadbackTest : public torv::test::ServiceLinkPhoneTest {
protected:
    // The phone runs its software from the start.
    sim::SimPhone& phone(const std::string& options) {
        return ServiceLinkPhoneTest::phone("running=yes," + options);
    }

    // What the phone's flash holds at these places.
    std::vector<torv::FlashSpan> spans_of(const std::vector<std::pair<uint32_t, uint32_t>>& at) {
        std::vector<torv::FlashSpan> spans;
        const auto flash = m_rig->phone().flash().bytes();
        for (const auto& [address, size] : at) {
            spans.push_back({address, {flash.begin() + address, flash.begin() + address + size}});
        }
        return spans;
    }
};

// Spans of every length a read can have, at the flash's first byte, across the switch-off word
// at 00FFC0h, and at its last byte.
const std::vector<std::pair<uint32_t, uint32_t>> kPlaces = {{0x000000, 1},    {0x00FFB0, 100},
                                                            {0x020000, 31},   {0x020020, 33},
                                                            {0x030000, 1000}, {0x0FFFFE, 2}};

TEST_F(ReadbackTest, EveryAddressOfTheFlashReadsBackInEveryFamily) {
    for (int family : {1, 3}) {
        SCOPED_TRACE(family);
        phone("family=" + std::to_string(family) + ",flash_size=8,off_repeat=yes");
        const auto spans = spans_of(kPlaces);
        const torv::ReadbackResult r = torv::read_back_flash(0, family, spans);
        EXPECT_EQ(r.end, ReadbackEnd::Agreed) << record();
        EXPECT_EQ(r.bytes, 1 + 100 + 31 + 33 + 1000 + 2u);
        EXPECT_EQ(r.differing, 0u);
    }
    // A flash larger than the processor's 8 MB window is readable whole.
    phone("family=1,flash_size=128,sector_kb=64");
    const torv::ReadbackResult big = torv::read_back_flash(0, 1, spans_of({{0xFFFFF0, 16}}));
    EXPECT_EQ(big.end, ReadbackEnd::Agreed) << record();
}

TEST_F(ReadbackTest, BytesThatDifferAreCountedAndTheFirstNamed) {
    phone("family=1");
    auto spans = spans_of({{0x010000, 200}, {0x040000, 50}});
    spans[1].bytes[7] ^= 0x01;
    spans[0].bytes[150] ^= 0x20;
    spans[0].bytes[151] ^= 0x20;
    const torv::ReadbackResult r = torv::read_back_flash(0, 1, spans);
    EXPECT_EQ(r.end, ReadbackEnd::Differs);
    EXPECT_EQ(r.differing, 3u);
    EXPECT_EQ(r.address, 0x010000u + 150);
    EXPECT_EQ(r.bytes, 250u);
}

TEST_F(ReadbackTest, NoiseOnTheServiceBusDoesNotFailAGoodFlash) {
    for (const char* fault : {"noise=0.002", "loss=0.002", "noise=0.001,loss=0.001"}) {
        SCOPED_TRACE(fault);
        phone(std::string("family=1,") + fault);
        const torv::ReadbackResult r = torv::read_back_flash(0, 1, spans_of({{0x010000, 4096}}));
        EXPECT_EQ(r.end, ReadbackEnd::Agreed) << record();
    }
}

TEST_F(ReadbackTest, APhoneThatStopsAnsweringIsNamedByTheReadItLeftUnanswered) {
    phone("family=1,memory_reads=4");
    const torv::ReadbackResult r = torv::read_back_flash(0, 1, spans_of({{0x010000, 1000}}));
    EXPECT_EQ(r.end, ReadbackEnd::NoAnswer);
    EXPECT_GE(r.address, 0x010000u + 4 * 27) << "after four answered reads";
    EXPECT_LT(r.address, 0x010000u + 4 * 31 + 31);
}

TEST(VerifyPlan, TheSettingsAndTheLineDecide) {
    using torv::NoReadback;
    const torv::LineQuality clean;
    torv::LineQuality doubtful;
    doubtful.uart_errors = 1;
    struct Case {
        const char* what;
        int verify;
        bool switch_on;
        bool compressed;
        bool ends_early;
        const torv::LineQuality& line;
        bool switched_on;
        bool read_back;
        NoReadback reason;
    };
    const Case cases[] = {
        {"AUTO, clean", torv::kVerifyAuto, true, false, false, clean, true, false,
         NoReadback::None},
        {"AUTO, doubt", torv::kVerifyAuto, true, false, false, doubtful, true, true,
         NoReadback::None},
        {"AUTO, doubt, SWITCH_ON = NO", torv::kVerifyAuto, false, false, false, doubtful, false,
         false, NoReadback::NoSwitchOn},
        {"AUTO, clean, SWITCH_ON = NO", torv::kVerifyAuto, false, false, false, clean, false, false,
         NoReadback::None},
        {"YES switches on", torv::kVerifyYes, false, false, false, clean, true, true,
         NoReadback::None},
        {"YES, compressed", torv::kVerifyYes, true, true, false, clean, true, false,
         NoReadback::Compressed},
        {"YES, data that ends early", torv::kVerifyYes, true, false, true, clean, false, false,
         NoReadback::TypeEndsEarly},
        {"NO, doubt", torv::kVerifyNo, true, false, false, doubtful, true, false,
         NoReadback::VerifyNo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const torv::VerifyPlan p =
            torv::plan_verification(c.verify, c.switch_on, c.compressed, c.ends_early, c.line);
        EXPECT_EQ(p.switch_on, c.switched_on);
        EXPECT_EQ(p.read_back, c.read_back);
        EXPECT_EQ(p.reason, c.reason);
    }
}

}  // namespace
