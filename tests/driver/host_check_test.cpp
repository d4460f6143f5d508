// The host check over scripted DOS and multiplex answers of each host, and the processor's
// identification over scripted processors.

#include "driver/host_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "driver/run.h"
#include "runtime/messages.h"
#include "trace/trace.h"
#include "trace/trace_fixture.h"

namespace {

using platform::CpuKind;
using platform::Regs;

// One answer of the host to a multiplex call: the registers it sets (the others stay as they
// were), and the virtual machine's title it writes to ES:DI.
struct Answer {
    uint16_t call;
    std::optional<uint16_t> ax = {};
    std::optional<uint16_t> bx = {};
    std::optional<uint16_t> cx = {};
    const char* title = nullptr;
};

struct HostCase {
    const char* host;
    uint16_t dos_version;                  // AL major, AH minor
    std::optional<uint16_t> true_version;  // BL major, BH minor; none: the call is not known
    std::vector<Answer> answers;
    // Expected: the kind, the multiplex calls made in order, the trace records ("id values"),
    // the message printed (if any) and the exit code (-1: check_host returns).
    int kind;
    std::vector<uint16_t> calls;
    std::vector<std::string> records;
    std::optional<torv::Msg> message;
    int exit_code = -1;
};

class HostCheckTest : public torv::test::SimPcTest {
protected:
    HostCheckTest() { host.set_env("TMP", dir.path()); }

    void script(const HostCase& c) {
        host.set_dos_version(c.dos_version);
        host.set_true_version(c.true_version);
        calls.clear();
        host.set_multiplex([this, answers = c.answers](Regs& r) {
            calls.push_back(r.ax);
            for (const Answer& a : answers) {
                if (a.call != r.ax) {
                    continue;
                }
                if (a.title != nullptr) {
                    ASSERT_EQ(r.dx, 3);
                    ASSERT_EQ(r.cx, 255);
                    ASSERT_GE(r.buffer_size, 256u);
                    std::snprintf(r.buffer, r.buffer_size, "%s", a.title);
                }
                r.ax = a.ax.value_or(r.ax);
                r.bx = a.bx.value_or(r.bx);
                r.cx = a.cx.value_or(r.cx);
                return;
            }
        });
    }

    // The records written since the trace file was opened, as "id values".
    std::vector<std::string> records() {
        torv::trace_file_close();
        std::vector<std::string> out;
        for (const auto& e :
             decode_trace(torv::test::read_bytes(trace_path), torv::TraceSource::File).entries) {
            std::string text = std::to_string(e.id);
            for (const auto& v : e.values) {
                text += " " + (v.conversion == 's' ? v.text : std::to_string(v.number));
            }
            out.push_back(text);
        }
        return out;
    }

    void open_trace() {
        ASSERT_EQ(torv::trace_file_open(trace_path, host.own_path(), torv::kTraceToFile), 1);
        torv::set_trace_filter(255, 3);
    }

    torv::test::TempDir dir;
    std::string trace_path;
    std::vector<uint16_t> calls;
};

std::string in_red(bool ansi, const std::string& text) {
    return ansi ? torv::ansi::kBrightRed + text + torv::ansi::kReset : text;
}

TEST_F(HostCheckTest, EachHostByItsAnswers) {
    const HostCase cases[] = {
        {"plain DOS 6.22",
         0x1606,
         0x1606,
         {},
         1,
         {0x1600, 0x4680, 0x160A},
         {"295 6 22"},
         std::nullopt},
        {"DOS 3.30 without the true version",
         0x1E03,
         std::nullopt,
         {},
         1,
         {0x1600, 0x4680, 0x160A},
         {"295 3 30"},
         std::nullopt},
        {"true minor version 100 or more: plain DOS, no title asked for",
         0x0A07,
         0x6407,
         {{.call = 0x168E, .ax = 1, .title = "box"}},
         1,
         {0x1600, 0x4680, 0x160A},
         {"295 7 10"},
         std::nullopt},
        {"Windows 3.1 in standard mode",
         0x1606,
         0x1606,
         {{.call = 0x160A, .ax = 0, .bx = 0x030A, .cx = 2}},
         6,
         {0x1600, 0x4680, 0x160A},
         {"300 3 10"},
         torv::Msg::windows_own_risk},
        {"Windows 3.1 identifying enhanced mode",
         0x1606,
         0x1606,
         {{.call = 0x160A, .ax = 0, .bx = 0x030A, .cx = 3}},
         5,
         {0x1600, 0x4680, 0x160A},
         {"298"},
         torv::Msg::windows_own_risk},
        {"Windows 3.1 in enhanced mode answering AL = 03h",
         0x1606,
         0x1606,
         {{.call = 0x1600, .ax = 0x0A03}},
         0,
         {0x1600},
         {"301"},
         torv::Msg::os_detection_failed,
         9},
        {"Windows/386 2.x answering 01h",
         0x1606,
         0x1606,
         {{.call = 0x1600, .ax = 0x0001}},
         3,
         {0x1600},
         {"299"},
         torv::Msg::windows_own_risk},
        {"Windows/386 2.x answering FFh",
         0x1606,
         0x1606,
         {{.call = 0x1600, .ax = 0x00FF}},
         3,
         {0x1600},
         {"299"},
         torv::Msg::windows_own_risk},
        {"Windows 3.0 in real or standard mode",
         0x1606,
         0x1606,
         {{.call = 0x1600, .ax = 0x0080}, {.call = 0x4680, .ax = 0}},
         4,
         {0x1600, 0x4680, 0x1605, 0x1606},
         {"297"},
         torv::Msg::windows_own_risk},
        {"Windows 3.0 with the start-up broadcast refused",
         0x1606,
         0x1606,
         {{.call = 0x4680, .ax = 0}, {.call = 0x1605, .cx = 0xFFFF}},
         5,
         {0x1600, 0x4680, 0x1605},
         {"298"},
         torv::Msg::windows_own_risk},
        {"Windows 4.x without a title: plain DOS by the DOS check",
         0x0A07,
         0x0A07,
         {{.call = 0x1600, .ax = 0x0004, .bx = 0x0400}},
         1,
         {0x1600, 0x168E},
         {"295 7 10"},
         std::nullopt},
        {"Windows 4.x with the true version 20.10",
         0x0A07,
         0x0A14,
         {{.call = 0x1600, .ax = 0x0004, .bx = 0x0400}},
         0,
         {0x1600},
         {"301"},
         torv::Msg::os_detection_failed,
         9},
        {"a Windows 95 box",
         0x0A07,
         0x0A07,
         {{.call = 0x1600, .ax = 0x0004, .bx = 0x0400},
          {.call = 0x168E, .ax = 1, .title = "MS-DOS Prompt"}},
         7,
         {0x1600, 0x168E},
         {"308 MS-DOS Prompt", "309"},
         torv::Msg::windows_own_risk},
        {"Windows NT",
         0x0005,
         0x3205,
         {},
         8,
         {0x1600, 0x4680, 0x160A},
         {"296"},
         torv::Msg::windows_nt_not_possible},
        {"an OS/2 box from the DOS version alone",
         0x0014,
         0x0A14,
         {{.call = 0x1600, .ax = 0x0001}},
         2,
         {},
         {"294"},
         torv::Msg::os2_own_risk},
    };
    for (const bool ansi : {false, true}) {
        for (const HostCase& c : cases) {
            SCOPED_TRACE(std::string(c.host) + (ansi ? ", ANSI" : ""));
            torv::reset_system_state();
            host.clear_console();
            host.set_ansi(ansi);
            torv::detect_ansi();
            torv::set_language(1);
            script(c);
            open_trace();
            int kind = -1;
            const std::optional<int> exit = exit_code_of([&] { kind = torv::check_host(); });
            EXPECT_EQ(exit.value_or(-1), c.exit_code);
            if (c.exit_code < 0) {
                EXPECT_EQ(kind, c.kind);
            }
            EXPECT_EQ(calls, c.calls);
            std::vector<std::string> expected = c.records;
            if (c.exit_code >= 0) {
                expected.push_back("269 " + std::to_string(c.exit_code));  // the reporter's
            }
            EXPECT_EQ(records(), expected);
            if (!c.message) {
                EXPECT_EQ(out(), "");
            } else if (c.exit_code >= 0) {
                EXPECT_EQ(out(), torv::message_text(*c.message));
            } else {
                EXPECT_EQ(out(), in_red(ansi, torv::message_text(*c.message)));
            }
        }
    }
}

TEST_F(HostCheckTest, DetectionAloneTellsTheVersionAndPrintsNothing) {
    script({"Windows 3.1 in standard mode",
            0x1606,
            0x1606,
            {{.call = 0x160A, .ax = 0, .bx = 0x0A03, .cx = 2}},
            6,
            {},
            {},
            std::nullopt});
    int major = -1;
    int minor = -1;
    EXPECT_EQ(torv::detect_windows(major, minor), 6);
    EXPECT_EQ(major, 10);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(out(), "");

    // Windows/386 2.x tells no version: it is 2.0.
    script({"Windows/386",
            0x1606,
            0x1606,
            {{.call = 0x1600, .ax = 0x00FF, .bx = 0x0506}},
            3,
            {},
            {},
            std::nullopt});
    EXPECT_EQ(torv::detect_windows(major, minor), 3);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
}

TEST_F(HostCheckTest, AVirtualMachineTitleThatFillsItsBufferIsCutAtItsEnd) {
    const std::string long_title(300, 'T');
    host.set_dos_version(0x0007);
    host.set_true_version(0x0007);
    host.set_multiplex([&](Regs& r) {
        if (r.ax == 0x1600) {
            r.ax = 0x0004;
        } else if (r.ax == 0x168E) {
            std::memcpy(r.buffer, long_title.data(), r.buffer_size);  // no terminating zero
            r.ax = 1;
        }
    });
    open_trace();
    int major = 0;
    int minor = 0;
    EXPECT_EQ(torv::detect_windows(major, minor), 7);
    const std::vector<std::string> seen = records();
    ASSERT_EQ(seen.size(), 1u);
    // The record's room (252 bytes) holds 251 characters and the zero.
    EXPECT_EQ(seen[0], "308 " + std::string(251, 'T'));
}

// A processor for the timing loop: its kind, CPUID signature and clock in MHz.
struct CpuCase {
    CpuKind kind;
    uint32_t signature;
    double mhz;
    int cycles;  // of one division on that processor
    const char* name;
    bool clocked;  // false: no estimate (clock 0)
};

class IdentifyCpuTest : public torv::test::SimPcTest {
protected:
    // Fine steps of virtual time, so that the 800 divisions are all the timer sees.
    IdentifyCpuTest() {
        host.set_quantum_ns(10);
        host.set_idle_step_limit_ns(10);
    }
};

TEST_F(IdentifyCpuTest, IndexNameAndClockByProcessor) {
    const CpuCase cases[] = {
        {CpuKind::I8086, 0, 4.77, 144, "8086", true},
        {CpuKind::NecV20, 0, 8, 144, "8086", true},
        {CpuKind::I80186, 0, 8, 22, "80186", true},
        {CpuKind::I80286, 0, 12, 22, "80286", true},
        {CpuKind::I80386, 0, 33, 23, "80386", true},
        {CpuKind::I80486, 0, 66, 24, "80486", true},
        {CpuKind::WithCpuid, 0x0435, 100, 24, "80486", true},
        {CpuKind::WithCpuid, 0x0525, 133, 25, "Pentium", true},
        {CpuKind::WithCpuid, 0x0619, 200, 25, "Pentium Pro", true},
        {CpuKind::WithCpuid, 0x0700, 500, 25, "unknown ", false},
        {CpuKind::WithCpuid, 0x0F00, 3000, 10, "unknown ", false},
        {CpuKind::WithCpuid, 0x00A40F00, 3000, 10, "unknown ", false},  // extended family
    };
    for (const CpuCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.mhz) + " MHz");
        host.set_processor({c.kind, c.signature});
        host.set_division_ns(static_cast<uint64_t>(c.cycles * 1000 / c.mhz));
        torv::ProcessorInfo info;
        torv::identify_cpu(info);
        EXPECT_EQ(info.name, c.name);
        if (c.clocked) {
            EXPECT_NEAR(info.clock, c.mhz, c.mhz * 0.01);
        } else {
            EXPECT_EQ(info.clock, 0.0);
        }
        // The machine is left as it was found.
        EXPECT_TRUE(platform::interrupts_enabled());
        EXPECT_TRUE(machine.nmi_enabled());
        EXPECT_FALSE(machine.pit().gate2());
    }
}

TEST_F(IdentifyCpuTest, DivisionsFasterThanOneTimerTickGiveNoEstimate) {
    host.set_processor({CpuKind::WithCpuid, 0x0619});
    host.set_division_ns(0);
    torv::ProcessorInfo info;
    torv::identify_cpu(info);
    EXPECT_EQ(info.name, "Pentium Pro");
    EXPECT_EQ(info.clock, 0.0);
}

}  // namespace
