// Whole runs on the hosts that matter to the run: the processor's records in the trace, and
// Windows NT, where only an XBI file with IGNORE_NT goes on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/run.h"
#include "files/xbi_image.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "support/run_fixture.h"
#include "trace/trace_decode.h"

namespace {

using torv::test::Bytes;

class RunHostTest : public torv::test::RunTest {
protected:
    bool printed(const std::string& text) const { return out().find(text) != std::string::npos; }
    // A Windows 95 box (kind 7).
    void windows_box() {
        host.set_dos_version(0x0A07);
        host.set_true_version(0x0A07);
        host.set_multiplex([](platform::Regs& r) {
            if (r.ax == 0x1600) {
                r.ax = 0x0004;
            } else if (r.ax == 0x168E) {
                r.ax = 1;
            }
        });
    }
    void windows_nt() {
        host.set_dos_version(0x0005);
        host.set_true_version(0x3205);  // 5.50
    }
};

TEST_F(RunHostTest, TheProcessorRecordsComeBeforeTheSoftwareAndTheHostAfterTheHeader) {
    put_ini("TRACEMODUS = TO_FILE\nTRACEGROUP = 255\nTRACELEVEL = 2\nSWITCH_ON = NO\n");
    host.set_env("TMP", dir.string());
    host.set_processor({platform::CpuKind::I80486, 0});
    host.set_division_ns(24'000 / 66);  // 24 cycles at 66 MHz
    put_demo_xbi();
    ASSERT_EQ(run_torv({"demo.xbi"}), 0);

    const torv::TraceDecoding d = run_trace();
    ASSERT_TRUE(d.ok());
    std::vector<uint16_t> ids;
    for (const auto& e : d.entries) {
        if (e.id == 293 || (e.id >= 275 && e.id <= 277) || e.id == 1030 || e.id == 1082 ||
            e.id == 295 || e.id == 2053) {
            ids.push_back(e.id);
        }
        if (e.id == 276) {
            EXPECT_EQ(e.values.at(0).text, "80486");
        }
        if (e.id == 277) {
            EXPECT_NEAR(e.values.at(0).real, 66, 0.7);
        }
        if (e.id == 295) {
            EXPECT_EQ(e.values.at(0).number, 6u);
            EXPECT_EQ(e.values.at(1).number, 22u);
        }
    }
    // Start time, processor, software path, header (its last record 1082), host, phone port.
    EXPECT_EQ(ids, (std::vector<uint16_t>{293, 275, 276, 277, 1030, 1082, 295, 2053}));
}

TEST_F(RunHostTest, UnderWindowsNtOnlyAnXbiFileWithIgnoreNtGoesOn) {
    struct Case {
        bool ignore_nt;
        bool appended;
        int exit_code;
    };
    const Case cases[] = {
        {false, false, 50},
        {true, false, 0},
        {true, true, 50},
        {false, true, 50},
    };
    const std::string not_possible =
        torv::message_text(torv::Language::English, torv::Msg::windows_nt_not_possible);
    const std::string cancelled =
        torv::message_text(torv::Language::English, torv::Msg::windows_nt_cancelled);
    const std::string trying =
        torv::message_text(torv::Language::English, torv::Msg::windows_nt_tried_anyway);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "IGNORE_NT " << c.ignore_nt << ", appended " << c.appended);
        torv::reset_system_state();
        host.clear_console();
        windows_nt();
        put_ini(std::string("LANGUAGE = ENGLISH\nSWITCH_ON = NO\n") +
                (c.ignore_nt ? "IGNORE_NT = YES\n" : ""));
        if (c.appended) {
            torv::test::ImageBuilder b(*torv::xbi_key());
            b.record(torv::kTagXbiVersion, {0, 99})
                .record(torv::kTagRequiredToolVersion, {1, 90})
                .record(torv::kTagBootFamily, {1})
                .record(torv::kTagAsicType, {1});
            const Bytes image = b.end().data(0x200, Bytes(64, 1)).appended_to(Bytes(300, 0x90));
            put_file("bin/torv", std::string(image.begin(), image.end()));
        } else {
            put_file("bin/torv", std::string(256, '\x90'));
            put_demo_xbi();
        }
        EXPECT_EQ(run_torv(c.appended ? std::vector<std::string>{}
                                      : std::vector<std::string>{"demo.xbi"}),
                  c.exit_code);
        const std::size_t at = out().find(not_possible);
        ASSERT_NE(at, std::string::npos) << out();
        if (c.exit_code == 50) {
            EXPECT_EQ(out().substr(at), not_possible + cancelled);
        } else {
            EXPECT_EQ(out().find(not_possible + trying), at);
            // The run went on: the software is announced.
            EXPECT_TRUE(printed(torv::format(
                torv::message_text(torv::Language::English, torv::Msg::update_announcement),
                "demo.xbi", "12.03.01", "10:20:30")))
                << out();
        }
    }
}

TEST_F(RunHostTest, AWindowsBoxIsWarnedAboutAndTheRunGoesOn) {
    windows_box();
    put_ini("LANGUAGE = ENGLISH\nSWITCH_ON = NO\n");
    put_demo_xbi();
    EXPECT_EQ(run_torv({"demo.xbi"}), 0);
    EXPECT_TRUE(printed(torv::message_text(torv::Msg::windows_own_risk))) << out();
    EXPECT_EQ(out().find('\033'), std::string::npos) << "no colour without the ANSI driver";
}

// The host decides two things in a whole run: the fast card's rate when TORV.INI names none
// (203000 on plain DOS or with IGNORE_WIN, 101500 on any other host), and whether the update
// software is given the timing blocks (on any host but plain DOS, IGNORE_WIN or not). A Plix
// phone takes whatever rate the PC goes ahead at, so its record shows the rate chosen.
TEST_F(RunHostTest, TheHostChoosesTheFastCardsRateAndTheTimingBlocks) {
    struct Case {
        const char* what;
        bool windows;
        bool ignore_win;
        bool at_203000;
        bool timing_blocks;
    };
    const Case cases[] = {
        {"plain DOS", false, false, true, false},
        {"a Windows box", true, false, false, true},
        {"a Windows box with IGNORE_WIN", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        torv::reset_system_state();
        host.clear_console();
        if (c.windows) {
            windows_box();
        } else {
            host.set_dos_version(0x1606);
            host.set_true_version(0x1606);
            host.set_multiplex(nullptr);
        }
        put_ini(std::string("LANGUAGE = ENGLISH\nSWITCH_ON = NO\nFASTBOOT = YES\n") +
                (c.ignore_win ? "IGNORE_WIN = YES\n" : ""));
        put_demo_xbi("demo.xbi", 0);
        sim::SimPhone& phone = attach_phone("family=0,boot_baud=101500,update_baud=auto");
        ASSERT_EQ(run_torv({"demo.xbi"}), 0) << out() << phone.record().text();

        // Both boot at 101500 (the doubled clock halves 203000); the loader then measures the
        // PC's go-ahead, at 203000 or still at 101500.
        EXPECT_EQ(phone.record().find(sim::EventKind::Line, "101500 8E1").size(), 1u)
            << phone.record().text();
        EXPECT_EQ(phone.record().find(sim::EventKind::Line, "203000 8E1 (measured)").size(),
                  c.at_203000 ? 1u : 0u)
            << phone.record().text();
        EXPECT_EQ(phone.update_log().timing_a.has_value(), c.timing_blocks);
        EXPECT_EQ(phone.update_log().timing_b.has_value(), c.timing_blocks);
    }
}

}  // namespace
