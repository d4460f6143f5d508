// A phone that answers as a trace recorded: torv's trace of an update against the simulated
// phone, replayed by a phone of the same family without the scenario's faults, ends the same way
// and with the same control-block dialogue.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/run.h"
#include "support/run_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The control blocks the PC sent (541), the answers it received (515, 516), the phone's blocks in
// place of an acknowledgement (523), the refusals (522), the time-outs (535) and, at trace level
// 3, every block sent (526), in order.
std::vector<std::pair<uint16_t, Bytes>> dialogue(const torv::TraceDecoding& d) {
    std::vector<std::pair<uint16_t, Bytes>> out;
    for (const auto& e : d.entries) {
        if (e.id == 541 || e.id == 515 || e.id == 516 || e.id == 522 || e.id == 523 ||
            e.id == 535 || e.id == 526) {
            out.emplace_back(e.id, e.payload);
        }
    }
    return out;
}

class ReplayTest : public torv::test::RunTest {
protected:
    // Runs `torv demo.xbi /nocheck` against this phone; its exit code and its trace.
    std::pair<std::optional<int>, torv::TraceDecoding> run(const std::string& phone,
                                                           const std::string& level) {
        torv::reset_system_state();
        host.clear_console();
        std::filesystem::remove(dir / "trace00.trc");
        put_ini("LANGUAGE = ENGLISH\nSWITCH_ON = NO\nTRACEMODUS = TO_FILE\nTRACELEVEL = " + level +
                "\nTRACEGROUP = 255\n");
        attach_phone(phone);
        watchdog.arm(600'000);
        const std::optional<int> code = run_torv({"demo.xbi", "/nocheck"});
        watchdog.disarm();
        return {code, run_trace()};
    }
};

TEST_F(ReplayTest, AReplayedTraceEndsAsTheTracedRunWithTheSameDialogue) {
    host.set_env("TMP", dir.string());
    struct Case {
        const char* what;
        std::string faults;  // of the traced phone
        const char* level;
        uint8_t family = 1;
    };
    const Case cases[] = {
        {"a clean update", "", "2"},
        {"a clean update, traced at level 1", "", "1"},
        {"an error block in place of the acknowledgement", "error=flash_size:0x42", "2"},
        {"an error block for the erase", "error=erase_flash:0x61", "2"},
        {"a byte-program error in the data", "error=data@2:0x70:0x01:0x00:0x02:0x40", "2"},
        {"a byte-program error in the data, traced at level 3: at its record",
         "error=data@2:0x70:0x01:0x00:0x02:0x40", "3"},
        {"a phone that falls silent, traced at level 3", "silent=erase_flash", "3"},
        {"refused twice, then taken, traced at level 3", "nak=flash_size:2", "3"},
        {"no statistics, traced at level 3", "statistics=none", "3"},
        {"an unknown flash", "flash_known=no", "2"},
        {"no statistics", "statistics=none", "2"},
        {"a phone that falls silent", "silent=erase_flash", "2"},
        {"a NAK storm", "nak=flash_code:10", "2"},
        {"refused twice, then taken", "nak=flash_size:2", "2"},
        {"a text block in place of the acknowledgement", "own_block=alignment", "2"},
        {"an E-Plix phone", "", "2", 3},
        {"an E-Plix phone at level 1", "", "1", 3},
        {"an E-Plix phone without statistics", "statistics=none", "2", 3},
    };
    const std::string recorded = (dir / "recorded.trc").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_demo_xbi("demo.xbi", c.family);
        const std::string family = "family=" + std::to_string(c.family);
        const auto traced = run(family + (c.faults.empty() ? "" : "," + c.faults), c.level);
        ASSERT_TRUE(traced.first.has_value());
        ASSERT_TRUE(traced.second.ok());
        // Removed first: MinGW's copy_file refuses to overwrite ("File exists").
        std::filesystem::remove(recorded);
        std::filesystem::copy_file(dir / "trace00.trc", recorded);
        const auto replayed = run(family + ",replay=" + recorded, c.level);
        EXPECT_EQ(replayed.first, traced.first) << out();
        EXPECT_EQ(dialogue(replayed.second), dialogue(traced.second));
        EXPECT_FALSE(dialogue(traced.second).empty());
    }
}

TEST_F(ReplayTest, AFileThatIsNoTraceIsRefused) {
    put_file("empty.trc", "");
    put_file("cut.trc", std::string("\x1d\x02\x05\x00\x03", 5));
    for (const char* file : {"empty.trc", "cut.trc", "none.trc"}) {
        SCOPED_TRACE(file);
        std::string error;
        platform::SimHost clock;
        EXPECT_EQ(sim::make_sim_phone("family=1,replay=" + (dir / file).string(), clock, &error),
                  nullptr);
        EXPECT_NE(error.find("trace file"), std::string::npos) << error;
    }
}

}  // namespace
