// Whole runs of torv in-process up to the booted phone: the update link at the boot rate, the
// trace-cable test, the blocks the phone receives, the greeting, the update rate announced; and
// every way the boot can fail, each ending with its code, the port closed and the terminal
// restored.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "driver/run.h"
#include "files/boot_families.h"
#include "link/uart.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "sim/families.h"
#include "support/run_fixture.h"
#include "trace/trace_decode.h"

namespace {

using sim::EventKind;
using Bytes = std::vector<uint8_t>;

constexpr int kEsc = 27;
constexpr uint64_t kMs = 1'000'000;

// A built-in block as the boot ROM receives it: length, bytes, XOR of the bytes.
Bytes framed(const std::string& name) {
    return torv::test::framed_block(torv::test::built_in_block(name));
}

class RunBootTest : public torv::test::RunTest {
protected:
    // Runs `torv demo.xbi /nocheck` with these settings against this phone.
    std::optional<int> run(const std::string& ini, const std::string& phone_options,
                           uint8_t family = 1) {
        torv::reset_system_state();
        host.clear_console();
        put_ini("LANGUAGE = ENGLISH\nSWITCH_ON = NO\n" + ini);
        put_demo_xbi("demo.xbi", family);
        m_phone = &attach_phone(phone_options);
        watchdog.arm(120'000);  // a boot that never connects ends with 302
        const std::optional<int> code = run_torv({"demo.xbi", "/nocheck"});
        watchdog.disarm();
        return code;
    }
    sim::SimPhone& phone() { return *m_phone; }

    std::vector<Bytes> blocks_received() const {
        return torv::test::boot_blocks_received(*m_phone);
    }
    // True when the texts appear in the output in this order.
    bool printed_in_order(const std::vector<std::string>& texts) const {
        return !torv::test::missing_in_order(out(), texts).has_value();
    }
    static std::string message(torv::Msg m) { return torv::message_text(m); }
    static std::string rate_line(double kbd) {
        return torv::message<torv::Msg::updating_at_rate>(kbd);
    }

private:
    sim::SimPhone* m_phone = nullptr;
};

TEST_F(RunBootTest, ThePhoneGetsTheBlocksOfItsFamilyAsicRateAndCable) {
    // One way of wiring and rating the link, for every ASIC.
    struct Line {
        const char* what;
        std::string ini;
        std::string phone;
        std::string last_block;
        double update_kbd;
        std::optional<torv::Msg> cable_message;  // the warning about the trace cable
    };
    struct Family {
        uint8_t family;
        std::string first_block;  // without the ASIC's suffix
        std::string middle;       // the second and third block's prefix
        std::vector<Line> lines;
    };
    const std::vector<Line> plix_lines = {
        {"normal rate", "BAUDRATE = 28800\nDOUBLERATE = NO\n", "", "BOT4", 28.8, {}},
        {"double rate", "", "", "BOT4DBL", 57.6, {}},
        {"normal rate on a trace cable",
         "BAUDRATE = 28800\nDOUBLERATE = NO\n",
         "cable=trace",
         "BOT4",
         28.8,
         {}},
        {"double rate on a trace cable", "", "cable=trace", "BOT4DBL", 57.6, {}},
    };
    const std::vector<Line> v4_lines = {
        {"boot box", "", "", "V4BOT4", 115.0, {}},
        {"trace cable", "", "cable=trace", "V4BOT4TRACE", 57.6, torv::Msg::trace_cable_with_v4},
        {"boot box, fast card", "FASTBOOT = YES\n", "boot_baud=101500", "V4BOT4FAST", 203.0, {}},
        // The trace cable brings even the fast card down to 57600.
        {"trace cable, fast card", "FASTBOOT = YES\n", "cable=trace", "V4BOT4TRACE", 57.6,
         torv::Msg::trace_cable_with_v4},
        {"trace cable, fast card, unchecked", "FASTBOOT = YES\nCHECKBOOTBOX = NO\n",
         "cable=trace,boot_baud=101500", "V4BOT4FAST", 203.0, torv::Msg::boot_box_check_disabled},
    };
    const Family families[] = {
        {0, "BOT1", "BOT", plix_lines},
        {1, "V4BOT1", "V4BOT", v4_lines},
        {2, "V4BOT1", "V4BOT", v4_lines},
    };
    for (const Family& f : families) {
        for (const char* asic : {"LINDHAVEN", "MOSBRUCK"}) {
            for (const Line& l : f.lines) {
                SCOPED_TRACE(testing::Message()
                             << "family " << int(f.family) << ", " << asic << ", " << l.what);
                // The boot is what counts here: the loader runs at the rate its block sets and
                // reports an error (42h) for the first record of the update software, so that
                // the run ends right after the boot. V4 phones have no update software for the
                // Lindhaven ASIC: their loader gets no record and starts nothing (124).
                const std::string options =
                    "family=" + std::to_string(f.family) +
                    ",asic=" + (std::string(asic) == "MOSBRUCK" ? "mosbruck" : "lindhaven") +
                    ",error=tsw:0x42" + (l.phone.empty() ? "" : "," + l.phone);
                const bool no_tsw = f.family != 0 && std::string(asic) == "LINDHAVEN";
                EXPECT_EQ(run(l.ini + "ASIC_TYP = " + asic + "\n", options, f.family),
                          no_tsw ? 124 : 1066)
                    << out();
                const std::string first =
                    f.first_block + (std::string(asic) == "MOSBRUCK" ? "ST" : "");
                EXPECT_EQ(blocks_received(),
                          (std::vector<Bytes>{framed(first), framed(f.middle + "2"),
                                              framed(f.middle + "3"), framed(l.last_block)}));
                EXPECT_EQ(phone().record().find(EventKind::Sent, "greeting").size(), 1u);
                EXPECT_TRUE(
                    printed_in_order({torv::message<torv::Msg::boot_connecting>("Plix/HiPlix"),
                                      "....", rate_line(l.update_kbd)}))
                    << out();
                EXPECT_EQ(out().find(message(torv::Msg::trace_cable_with_v4)) != std::string::npos,
                          l.cable_message == torv::Msg::trace_cable_with_v4);
                EXPECT_EQ(
                    out().find(message(torv::Msg::boot_box_check_disabled)) != std::string::npos,
                    l.cable_message == torv::Msg::boot_box_check_disabled);
            }
        }
    }
}

TEST_F(RunBootTest, ABlockForAnotherPhoneOrRateFailsTheBoot) {
    torv::set_language(1);
    const Bytes fast = torv::test::built_in_block("V4BOT4FAST");
    put_file("fast.bot", std::string(fast.begin(), fast.end()));
    struct Case {
        const char* what;
        std::string ini;
        std::string phone;
        uint8_t image_family;
        int exit_code;
        std::string noted;  // what the phone noted of the block, "" for nothing
        uint64_t times;     // ... so often
    };
    const Case cases[] = {
        // The boot ROM refuses the first block in each of the four attempts.
        {"the other ASIC's first block", "ASIC_TYP = LINDHAVEN\n", "family=1,asic=mosbruck", 1, 1,
         "boot1 refused: V4BOT1 is for the Lindhaven ASIC", 4},
        // The fast card's loader runs at twice the boot rate while the PC goes on at 115200.
        {"the fast card's loader behind the boot box", "BOT_FILES 4 = \"fast.bot\"\n", "family=1",
         1, 71, "", 0},
        {"the same loader at the fast card's rates", "FASTBOOT = YES\nBOT_FILES 4 = \"fast.bot\"\n",
         "family=1,boot_baud=101500", 1, 0, "", 0},
        // An E-Plix phone given the E-Plix-Plus phone's first block: the boot fails at once.
        {"the E-Plix-Plus first block for an E-Plix phone", "", "family=3", 5, 1,
         "boot1 refused: EPLIX_PLUS_BOTBLOCK1 is not for boot family 3", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.ini, c.phone, c.image_family), c.exit_code) << out();
        if (!c.noted.empty()) {
            EXPECT_EQ(phone().record().count(EventKind::Ignored, c.noted), c.times);
        }
        EXPECT_EQ(torv::uart_is_open(0), 0);
    }
}

TEST_F(RunBootTest, ADemonstrationRunBootsAndGoesOnWithTheSelectionAndResultInTheTrace) {
    struct Case {
        uint8_t family;
        std::string table;
        std::vector<std::string> blocks;
        std::string rates;  // records 2052, 2049, 2051, 2050
    };
    const Case cases[] = {
        {0, "1076", {"BOT1ST", "BOT2", "BOT3", "BOT4DBL"}, "2052 57.6 0|2049 4|2051 2|2050 1"},
        {1, "1089", {"V4BOT1ST", "V4BOT2", "V4BOT3", "V4BOT4"}, "2052 115 0|2049 4|2051 1|2050 0"},
    };
    host.set_env("TMP", dir.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sim:family=" << int(c.family));
        std::filesystem::remove(dir / "trace00.trc");
        EXPECT_EQ(run("TRACEMODUS = TO_FILE\nTRACELEVEL = 2\nTRACEGROUP = 255\n",
                      "family=" + std::to_string(c.family), c.family),
                  0);
        EXPECT_TRUE(printed_in_order({torv::message<torv::Msg::boot_connecting>("Plix/HiPlix"),
                                      "....", rate_line(c.family == 0 ? 57.6 : 115.0),
                                      torv::message<torv::Msg::run_time>(0).substr(0, 10)}))
            << out();
        EXPECT_EQ(torv::uart_is_open(0), 0);
        EXPECT_FALSE(host.raw_keyboard());

        const torv::TraceDecoding d = run_trace();
        ASSERT_TRUE(d.ok());
        std::vector<std::string> lines;
        for (const auto& e : d.entries) {
            std::string line = std::to_string(e.id);
            for (const auto& v : e.values) {
                line +=
                    " " + (v.conversion == 's'   ? v.text
                           : v.conversion == 'f' ? torv::format("%g", v.real)
                                                 : std::to_string(static_cast<int16_t>(v.number)));
            }
            lines.push_back(line);
        }
        // The rates in use, the table, its blocks, then the boot and its result.
        std::vector<std::string> expected;
        std::string rates = c.rates;
        for (std::size_t p; (p = rates.find('|')) != std::string::npos; rates.erase(0, p + 1)) {
            expected.push_back(rates.substr(0, p));
        }
        expected.push_back(rates);
        expected.push_back(c.table);
        for (const std::string& b : c.blocks) {
            expected.push_back("1028 " + b);
        }
        expected.insert(expected.end(),
                        {"1026", "259 Anbooten Plix/HiPlix", "272 210", "271", "513 0"});
        std::vector<std::string> seen;
        for (const std::string& l : lines) {
            if (std::find(expected.begin(), expected.end(), l) != expected.end()) {
                seen.push_back(l);
            }
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(RunBootTest, EveryFailedBootEndsWithItsCodeThePortClosedAndTheTerminalRestored) {
    torv::set_language(1);  // the texts below are English, like the runs'
    put_file("big.bot", std::string(255, 'x'));
    struct Case {
        const char* what;
        std::string ini;
        std::string phone;
        int64_t esc_at_ms;  // -1: no key
        int exit_code;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"the phone's own block after the second block",
         "",
         "rom_answer=boot2:0xFF",
         -1,
         255,
         {message(torv::Msg::nothing_else_received), message(torv::Msg::plix_invalid_character)}},
        {"the third block refused four times",
         "",
         "rom_answer=boot3:0x15",
         -1,
         1,
         {message(torv::Msg::plix_invalid_character)}},
        {"booted, but no greeting within 3 s",
         "",
         "loader_start_ms=5000",
         -1,
         1,
         {"....", message(torv::Msg::nothing_else_received),
          message(torv::Msg::plix_invalid_character)}},
        {"Esc while the phone keeps silent after a block",
         "",
         "silent=boot2",
         10'000,
         301,
         {message(torv::Msg::boot_loader_send_interrupted)}},
        {"Esc while no pulse starts the phone",
         "",
         "pulse_min_ms=50,pulse_max_ms=100",
         10'000,
         302,
         {message(torv::Msg::connect_aborted_by_user)}},
        {"Esc while waiting for the operator",
         "IGNITION = MANUAL\n",
         "power=on,power_on_ms=60000",
         10'000,
         302,
         {message(torv::Msg::ignition_manual), message(torv::Msg::connect_aborted_by_user)}},
        {"a boot file that is not there",
         "EXT_ERROR_INFO = YES\nBOT_FILES 2 = \"none.bot\"\n",
         "",
         -1,
         303,
         {torv::message<torv::Msg::file_not_found>("NONE.BOT"), "pcseri\\plixyc"}},
        {"a boot file of 255 bytes",
         "EXT_ERROR_INFO = YES\nBOT_FILES 5 = \"big.bot\"\n",
         "",
         -1,
         306,
         {torv::message<torv::Msg::file_over_255_bytes>("BIG.BOT"), "pcseri\\plixyc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.esc_at_ms >= 0) {
            host.press(kEsc, host.now_ns() + static_cast<uint64_t>(c.esc_at_ms) * kMs);
        }
        const std::string options = "family=1" + (c.phone.empty() ? "" : "," + c.phone);
        EXPECT_EQ(run(c.ini, options), c.exit_code);
        EXPECT_TRUE(printed_in_order(c.texts)) << out();
        EXPECT_EQ(out().find(rate_line(115.0)), std::string::npos) << "the run went no further";
        EXPECT_EQ(torv::uart_is_open(0), 0);
        EXPECT_FALSE(host.raw_keyboard());
    }
}

// The phone refuses the third block the first time only: torv sends it again, and the boot and
// the update go on to the end.
TEST_F(RunBootTest, ABlockRefusedOnceIsSentAgainAndTheUpdateGoesOn) {
    EXPECT_EQ(run("", "family=1,rom_answer=boot3@1:0x15"), 0) << out();
    EXPECT_EQ(phone().record().find(EventKind::Received, "boot3").size(), 2u);
    EXPECT_NE(out().find(rate_line(115.0)), std::string::npos) << out();
}

TEST_F(RunBootTest, AFamilyWithoutABootGoesStraightOnToTheUpdateRate) {
    // No boot, and no built-in update software for the family: the phone, still in its boot
    // ROM, never starts one.
    EXPECT_EQ(run("", "family=1", 6), 124);
    EXPECT_EQ(out().find(torv::message<torv::Msg::boot_connecting>("Plix/HiPlix")),
              std::string::npos)
        << out();
    EXPECT_NE(out().find(rate_line(57.6)), std::string::npos) << out();
    EXPECT_TRUE(phone().record().find(EventKind::Received, "knock").empty());
    EXPECT_TRUE(blocks_received().empty());
}

// The boot's waits without a time limit (the connect, a block's answer) with nobody to press Esc
// (the keyboard's script has ended, as standard input at its end), or with TORV_BOOT_TIMEOUT set:
// they end as Esc would after their bound, saying so, and a phone that answers before it boots.
class UnattendedBootTest : public torv::test::RunTest {
protected:
    // Runs `torv demo.xbi /nocheck` with these settings against this phone, without the
    // watchdog's Esc; the virtual seconds it took.
    double run(const std::string& ini, const std::string& phone_options,
               std::optional<int>& exit_code) {
        torv::reset_system_state();
        host.clear_console();
        put_ini("COM = 1\nLANGUAGE = ENGLISH\nSWITCH_ON = NO\n" + ini);
        put_demo_xbi();
        attach_phone("family=1," + phone_options);
        const double start = now_ms();
        exit_code = run_torv({"demo.xbi", "/nocheck"});
        return (now_ms() - start) / 1000;
    }
};

TEST_F(UnattendedBootTest, WaitsWithoutATimeLimitEndAsWithEscAfterTheirBound) {
    struct Case {
        const char* what;
        std::string ini;
        std::string phone;
        int64_t on_after_ms;  // the operator switches the phone on so long after the start (-1: it
                              // is not for him)
        std::string timeout;  // TORV_BOOT_TIMEOUT, "" unset
        bool attended;        // a key comes, much later
        int exit_code;
        double ends_after_s;  // the bound; the run ends within a few seconds after it
        std::string why;
    };
    const std::string nobody =
        "torv: no answer from the phone in 600 seconds, and nobody at the keyboard to press Esc: "
        "the boot ends as with Esc\n";
    const std::string bound20 =
        "torv: no answer from the phone in 20 seconds (TORV_BOOT_TIMEOUT): the boot ends as with "
        "Esc\n";
    const Case cases[] = {
        {"a phone no pulse starts", "", "pulse_min_ms=50,pulse_max_ms=100", -1, "", false, 302, 600,
         nobody},
        {"a phone silent after a block", "", "silent=boot2", -1, "", false, 301, 600, nobody},
        {"the operator never switches the phone on", "IGNITION = MANUAL\n", "", 1'000'000, "",
         false, 302, 600, nobody},
        {"switched on just before the bound", "IGNITION = MANUAL\n", "", 19'500, "20", false, 0, 0,
         ""},
        {"switched on just after it", "IGNITION = MANUAL\n", "", 22'000, "20", false, 302, 20,
         bound20},
        {"the bound set, somebody at the keyboard", "", "pulse_min_ms=50,pulse_max_ms=100", -1,
         "20", true, 302, 20, bound20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.unset_env("TORV_BOOT_TIMEOUT");
        if (!c.timeout.empty()) {
            host.set_env("TORV_BOOT_TIMEOUT", c.timeout);
        }
        if (c.attended) {
            host.press('x', host.now_ns() + 3'600'000 * kMs);  // the last case: it stays scripted
        }
        std::string phone = c.phone;
        if (c.on_after_ms >= 0) {
            phone = "power=on,power_on_ms=" +
                    std::to_string(static_cast<int64_t>(now_ms()) + c.on_after_ms);
        }
        std::optional<int> code;
        const double took_s = run(c.ini, phone, code);
        EXPECT_EQ(code, c.exit_code) << out();
        if (c.exit_code == 0) {
            EXPECT_EQ(err().find("torv: no answer"), std::string::npos) << err();
            continue;
        }
        EXPECT_NE(err().find(c.why), std::string::npos) << err();
        EXPECT_NE(out().find(torv::message_text(c.exit_code == 301
                                                    ? torv::Msg::boot_loader_send_interrupted
                                                    : torv::Msg::connect_aborted_by_user)),
                  std::string::npos)
            << out();
        EXPECT_GE(took_s, c.ends_after_s);
        EXPECT_LT(took_s, c.ends_after_s + 3);
        EXPECT_EQ(torv::uart_is_open(0), 0);
    }
}

// A family is a row in the tool's table and one in the simulated phone's: one without the other
// leaves a family that cannot be run against the phone, or a phone no run knows.
TEST(BootFamilies, TheToolAndTheSimulatedPhoneKnowTheSameFamilies) {
    EXPECT_EQ(torv::kBootFamilies.size(), sim::kPhoneFamilies.size());
}

}  // namespace
