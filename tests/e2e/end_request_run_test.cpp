// A request to end (SIGHUP, SIGQUIT, SIGTERM, as a session or a station sends it) at moments of a
// whole run, in-process in virtual time: the run ends through its clean-up, with the port closed
// by whichever link held it, the trace file closed, the keyboard out of raw mode, and the event
// stream's end, and with 128 plus the signal's number.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>

#include "link/uart.h"
#include "platform/files.h"
#include "runtime/messages.h"
#include "service/kdl.h"
#include "support/run_fixture.h"
#include "trace/trace_ids.h"

namespace {

struct Moment {
    std::string name;
    int signal;
    uint64_t at_ms;  // virtual time of the signal
    uint64_t
        ctrl_c_ms;  // Ctrl-C before, so that the signal comes while the question waits (0: none)
    int exit_code;
};

void PrintTo(const Moment& m, std::ostream* os) {
    *os << m.name;
}

class EndRequestTest : public torv::test::RunTest, public testing::WithParamInterface<Moment> {};

TEST_P(EndRequestTest, TheRunEndsThroughItsCleanUp) {
    const Moment& m = GetParam();
    put_ini("COM = 1\nSWITCH_ON = NO\nLANGUAGE = ENGLISH\nTRACEMODUS = TO_FILE\nTRACELEVEL = 2\n");
    host.set_env("TMP", dir.string());
    put_demo_xbi();
    host.set_env("TORV_EVENTS", "events.jsonl");
    if (m.ctrl_c_ms != 0) {
        host.raise_break(m.ctrl_c_ms * 1'000'000);
        host.press('n', (m.at_ms + 10'000) * 1'000'000);  // the answer would come later
    }
    host.raise_termination(m.signal, m.at_ms * 1'000'000);

    EXPECT_EQ(run_torv({"demo.xbi"}), m.exit_code) << out();
    if (m.ctrl_c_ms != 0) {
        EXPECT_NE(out().find(torv::message_text(torv::Msg::quit_question)), std::string::npos)
            << out();
    }
    const std::string name = m.signal == 1 ? "SIGHUP" : m.signal == 3 ? "SIGQUIT" : "SIGTERM";
    EXPECT_NE(err().find("torv: " + name + ": the run is stopped\n"), std::string::npos) << err();
    EXPECT_EQ(torv::uart_is_open(0), 0);
    EXPECT_FALSE(torv::kdl_is_open(0));
    EXPECT_FALSE(host.raw_keyboard());
    EXPECT_EQ(platform::open_file_count(), 0u);
    // The trace file was closed after the exit code went to it.
    const torv::TraceDecoding trace = run_trace();
    EXPECT_TRUE(trace.ok());
    const auto code = std::find_if(trace.entries.begin(), trace.entries.end(),
                                   [](const auto& e) { return e.id == torv::trc::kExitCode.id; });
    ASSERT_NE(code, trace.entries.end());
    ASSERT_FALSE(code->values.empty());
    EXPECT_EQ(code->values[0].number, static_cast<uint64_t>(m.exit_code));
    std::ifstream events(dir / "events.jsonl");
    std::string line, last;
    while (std::getline(events, line)) {
        last = line;
    }
    EXPECT_NE(last.find("\"event\":\"end\",\"t\":"), std::string::npos) << last;
    EXPECT_NE(last.find("\"exit_code\":" + std::to_string(m.exit_code) + ","), std::string::npos)
        << last;
}

// The moments by the run's virtual clock: the phone contact (the service link holds the port) at
// 3 s, the conditions check at 7.65 s, the boot's connect (the update link) at 15 s, the erase
// at 20 s; and a second after Ctrl-C in the erase, while the question waits for an answer that
// does not come.
INSTANTIATE_TEST_SUITE_P(Moments, EndRequestTest,
                         testing::Values(Moment{"TermDuringTheContact", 15, 3000, 0, 143},
                                         Moment{"HupDuringTheChecks", 1, 7650, 0, 129},
                                         Moment{"QuitDuringTheBoot", 3, 15000, 0, 131},
                                         Moment{"TermDuringTheErase", 15, 20000, 0, 143},
                                         Moment{"TermWhileTheCtrlCQuestionWaits", 15, 21000, 20000,
                                                143}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
