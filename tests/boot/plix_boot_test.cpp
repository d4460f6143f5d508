// The Plix/HiPlix/V4 boot against the simulated phone in virtual time: the ignition pulses as
// the line sees them, the blocks as the phone receives them, the refusals and the phone's own
// block, Esc and other keys, manual ignition, and the rate and framing the boot ROM needs.

#include "boot/plix_boot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "boot/boot_blocks.h"
#include "files/temp_dir.h"
#include "link/uart.h"
#include "platform/pc.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/timing.h"

namespace {

using platform::Parity;
using sim::EventKind;
using torv::BootBlockList;

constexpr int kPort = 0;  // COM1
constexpr int kEsc = 27;
constexpr uint64_t kMs = 1'000'000;

// What the PC puts on a line: its DTR edges and the bytes that reach the far end, in virtual
// time. Can press a key when DTR has fallen for the nth time.
class LineProbe final : public platform::SimPeer {
public:
    struct Edge {
        uint64_t at_ns;
        bool on;
    };
    struct Byte {
        uint64_t at_ns;
        uint8_t value;
    };

    LineProbe(platform::SimLineEnd& pc, platform::SimLineEnd* far) : m_pc(pc), m_far(far) {}

    void run(uint64_t now_ns) override {
        if (m_pc.dtr() != m_dtr) {
            m_dtr = m_pc.dtr();
            edges.push_back({now_ns, m_dtr});
            if (!m_dtr && ++m_falls == on_fall_number && on_fall) {
                on_fall();
            }
        }
        while (m_far != nullptr) {
            const auto b = m_far->receive();
            if (!b) {
                break;
            }
            bytes.push_back({now_ns, *b});
        }
    }

    std::vector<Edge> edges;
    std::vector<Byte> bytes;
    int on_fall_number = 0;
    std::function<void()> on_fall;

private:
    platform::SimLineEnd& m_pc;
    platform::SimLineEnd* m_far;
    bool m_dtr = false;
    int m_falls = 0;
};

class PlixBootTest : public torv::test::FilesTest {
protected:
    PlixBootTest() { torv::set_language(1); }
    ~PlixBootTest() override { drop_probe(); }

    // COM1 as the run leaves it for the boot: the divisor, 8E1 (unless told otherwise), RTS on.
    void open_port(uint8_t divisor = 4, int framing = torv::kFraming8E1, int out1 = 0) {
        torv::uart_open(kPort, divisor, framing, out1);
        torv::uart_set_rts(kPort, 1);
    }
    void drop_probe() {
        if (m_probe) {
            host.remove_peer(m_probe.get());
            m_probe.reset();
        }
    }
    LineProbe& probe(platform::SimLineEnd& pc, platform::SimLineEnd* far = nullptr) {
        m_probe = std::make_unique<LineProbe>(pc, far);
        host.add_peer(m_probe.get());
        return *m_probe;
    }

    // The V4 blocks for a phone behind the boot box.
    static BootBlockList v4_blocks(BootBlockList list = {}) {
        EXPECT_EQ(torv::SelectBootBlocks(list, 10, 0, 1, 1, 1), 4);
        return list;
    }

    struct Outcome {
        std::optional<int> result;     // PlixBoot returned
        std::optional<int> exit_code;  // the program ended
        uint64_t at_ns = 0;            // when
    };
    // Runs PlixBoot, then lets the last bytes reach the phone.
    Outcome boot(BootBlockList& list, uint16_t present, int manual = 0) {
        Outcome o;
        watchdog.arm(60'000);  // a boot that never connects ends with 302
        o.exit_code =
            exit_code_of([&] { o.result = torv::PlixBoot(kPort, list, present, manual); });
        watchdog.disarm();
        o.at_ns = host.now_ns();
        torv::delay_ms(100);
        return o;
    }

    // The blocks the phone received, as they were framed on the line.
    static std::vector<std::vector<uint8_t>> blocks_received(const sim::SimPhone& phone) {
        return torv::test::boot_blocks_received(phone);
    }
    static std::vector<uint8_t> framed(const torv::BootBlock& b) {
        return torv::test::framed_block({b.data, b.length});
    }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

private:
    std::unique_ptr<LineProbe> m_probe;
};

TEST_F(PlixBootTest, PulsesWithoutAnAnswerCycleThroughTheLengthsUntilEsc) {
    platform::SimLinePair& cable = attach_com(1);  // nothing behind the cable
    (void)cable.b().configure({28800, 8, Parity::Even, 1});
    open_port();
    LineProbe& line = probe(cable.a(), &cable.b());
    line.on_fall_number = 9;
    line.on_fall = [this] { host.press(kEsc); };
    start_trace();

    const uint64_t start = host.now_ns();
    BootBlockList list = v4_blocks();
    const Outcome o = boot(list, 4);
    EXPECT_EQ(o.exit_code, 302);
    EXPECT_EQ(out(), torv::message_text(torv::Msg::connect_aborted_by_user));

    const uint32_t expected_ms[] = {210, 215, 220, 225, 200, 205, 210, 215, 220};
    ASSERT_EQ(line.edges.size(), 18u);
    uint64_t pause_from = start;  // the pause comes before the first pulse too
    std::size_t next_byte = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        const LineProbe::Edge& rise = line.edges[2 * i];
        const LineProbe::Edge& fall = line.edges[2 * i + 1];
        ASSERT_TRUE(rise.on && !fall.on);
        const double pulse_ms = static_cast<double>(fall.at_ns - rise.at_ns) / kMs;
        EXPECT_GE(pulse_ms, expected_ms[i]) << "pulse " << i + 1;
        EXPECT_LT(pulse_ms, expected_ms[i] + 0.5) << "pulse " << i + 1;
        const double pause_ms = static_cast<double>(rise.at_ns - pause_from) / kMs;
        EXPECT_GT(pause_ms, 499.0) << "before pulse " << i + 1;
        EXPECT_LT(pause_ms, 501.0) << "before pulse " << i + 1;
        // Eight zero bytes after each pulse, the last of them before the pause.
        std::vector<uint8_t> knocks;
        while (next_byte < line.bytes.size() &&
               (i == 8 || line.bytes[next_byte].at_ns < line.edges[2 * i + 2].at_ns)) {
            knocks.push_back(line.bytes[next_byte].value);
            pause_from = line.bytes[next_byte++].at_ns;
        }
        EXPECT_EQ(knocks, std::vector<uint8_t>(8, 0x00)) << "after pulse " << i + 1;
        // A series of six polls 5 ms apart between two zero bytes.
        for (std::size_t k = next_byte - 7; k < next_byte; ++k) {
            const double gap_ms =
                static_cast<double>(line.bytes[k].at_ns - line.bytes[k - 1].at_ns) / kMs;
            EXPECT_GE(gap_ms, 30.0) << "pulse " << i + 1 << ", zero byte " << k;
            EXPECT_LT(gap_ms, 32.0) << "pulse " << i + 1 << ", zero byte " << k;
        }
        EXPECT_GT(line.bytes[next_byte - 8].at_ns, fall.at_ns);
    }
    const auto trace = trace_lines();
    std::vector<std::string> pulses;
    for (const auto& l : trace) {
        if (l.rfind("272 ", 0) == 0) {
            pulses.push_back(l);
        }
    }
    EXPECT_EQ(pulses,
              (std::vector<std::string>{"272 210", "272 215", "272 220", "272 225", "272 200",
                                        "272 205", "272 210", "272 215", "272 220"}));
    EXPECT_EQ(count(trace, "274"), 1u);
}

TEST_F(PlixBootTest, TheBlocksReachThePhoneInOrderAndItsLoaderGreets) {
    sim::SimPhone& phone = attach_phone("family=1");
    open_port();
    start_trace();
    BootBlockList list = v4_blocks();
    const Outcome o = boot(list, 4);
    ASSERT_EQ(o.result, torv::kPlixBooted) << phone.record().text();
    EXPECT_EQ(out(), "....");
    std::vector<std::vector<uint8_t>> sent;
    for (std::size_t i = 0; i < 4; ++i) {
        sent.push_back(framed(list[i]));
    }
    EXPECT_EQ(blocks_received(phone), sent);
    // The greeting comes after the last block; PlixBoot leaves it to the run.
    EXPECT_EQ(phone.record().find(EventKind::Sent, "greeting").size(), 1u);
    const auto trace = trace_lines();
    EXPECT_EQ(count(trace, "520 165"), 3u) << "a prompt after each block but the last";
    EXPECT_EQ(trace.back(), "271");
}

TEST_F(PlixBootTest, WithOnePresentBlockNothingIsAwaitedAfterIt) {
    sim::SimPhone& phone = attach_phone("family=1,silent=boot1");
    open_port();
    host.press(kEsc, 20'000 * kMs);  // ends a wait that should not be there
    BootBlockList list;
    const std::vector<uint8_t> data(50, 0x42);
    list[0] = {"ONE", data.data(), 50, 1, nullptr};
    const Outcome o = boot(list, 1);
    EXPECT_EQ(o.result, torv::kPlixBooted) << out();
    ASSERT_EQ(blocks_received(phone).size(), 1u);
    // Its last two bytes were still on their way when the boot returned.
    const uint64_t block_at = phone.record().find(EventKind::Received, "boot1").at(0).at_ns;
    EXPECT_LT(block_at - o.at_ns, 2 * kMs);
}

TEST_F(PlixBootTest, TheFifthBlockFromAFileFollowsTheBuiltInOnesAndIsGivenBack) {
    std::vector<uint8_t> file(120);
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<uint8_t>(i * 3);
    }
    put_file("extra.bot", file);
    torv::Settings s;
    s.bot_files[6] = {"EXTRA.BOT", 1};
    BootBlockList list = torv::boot_block_list(s);
    ASSERT_EQ(torv::SelectBootBlocks(list, 10, 0, 1, 1, 1), 5);
    const std::vector<uint8_t> fifth = framed(list[6]);

    sim::SimPhone& phone = attach_phone("family=1,boot_blocks=5");
    open_port();
    const Outcome o = boot(list, 5);
    ASSERT_EQ(o.result, torv::kPlixBooted) << phone.record().text();
    const auto blocks = blocks_received(phone);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[4], fifth);
    EXPECT_EQ(std::vector<uint8_t>(blocks[4].begin() + 1, blocks[4].end() - 1), file);
    EXPECT_EQ(list[6].data, nullptr) << "the file's bytes are given back";
    EXPECT_NE(list[3].data, nullptr);
}

TEST_F(PlixBootTest, RefusalsAndThePhonesOwnBlock) {
    struct Case {
        const char* what;
        const char* options;
        int result;
        std::size_t pulses;
        std::vector<std::string> attempts;  // records 270
        std::string bad_answer;             // record 527
    };
    const Case cases[] = {
        {"FFh after the second block",
         "family=1,rom_answer=boot2:0xFF",
         torv::kPlixPhoneBlock,
         1,
         {},
         ""},
        {"the third block refused every time",
         "family=1,rom_answer=boot3:0x15",
         torv::kPlixRefused,
         4,
         {"270 1", "270 2", "270 3", "270 4"},
         "527 21"},
        {"a garbled answer",
         "family=1,rom_answer=boot1:0x5A",
         torv::kPlixRefused,
         4,
         {"270 1", "270 2", "270 3", "270 4"},
         "527 90"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        torv::reset_uart();
        sim::SimPhone& phone = attach_phone(c.options);
        open_port();
        start_trace();
        BootBlockList list = v4_blocks();
        const Outcome o = boot(list, 4);
        EXPECT_EQ(o.result, c.result) << phone.record().text();
        EXPECT_EQ(phone.record().find(EventKind::Received, "ignition pulse 210 ms").size(),
                  c.pulses);
        const auto trace = trace_lines();
        std::vector<std::string> attempts;
        for (const auto& l : trace) {
            if (l.rfind("270 ", 0) == 0) {
                attempts.push_back(l);
            }
        }
        EXPECT_EQ(attempts, c.attempts);
        if (c.result == torv::kPlixPhoneBlock) {
            EXPECT_EQ(trace.back(), "523");
            EXPECT_EQ(out(), "") << "no dots: not every block went";
        } else {
            EXPECT_EQ(count(trace, c.bad_answer), 4u);
        }
    }
}

TEST_F(PlixBootTest, EscWhileWaitingForAnAnswerEnds301) {
    sim::SimPhone& phone = attach_phone("family=1,silent=boot2");
    open_port();
    host.press(kEsc, 3000 * kMs);
    BootBlockList list = v4_blocks();
    const Outcome o = boot(list, 4);
    EXPECT_EQ(o.exit_code, 301);
    EXPECT_EQ(out(), torv::message_text(torv::Msg::boot_loader_send_interrupted));
    EXPECT_EQ(blocks_received(phone).size(), 2u);
    EXPECT_GE(host.now_ns(), 3000 * kMs);
}

TEST_F(PlixBootTest, AnotherKeyIsSwallowedAndTheNextPulseConnects) {
    // The boot ROM takes only pulses from 212 ms on: the first pulse (210 ms) fails.
    sim::SimPhone& phone = attach_phone("family=1,pulse_min_ms=212");
    open_port();
    host.press('x');
    start_trace();
    BootBlockList list = v4_blocks();
    const Outcome o = boot(list, 4);
    EXPECT_EQ(o.result, torv::kPlixBooted) << phone.record().text();
    EXPECT_FALSE(platform::kbhit()) << "the key was read";
    EXPECT_EQ(phone.record().find(EventKind::Ignored, "ignition pulse 210 ms").size(), 1u);
    EXPECT_EQ(phone.record().find(EventKind::Received, "ignition pulse 215 ms").size(), 1u);
    const auto trace = trace_lines();
    EXPECT_EQ(count(trace, "274"), 0u);
}

TEST_F(PlixBootTest, ManualIgnitionKnocksUntilTheOperatorSwitchesOnWithoutAPulse) {
    sim::SimPhone& phone = attach_phone("family=1,power=on,power_on_ms=4000");
    LineProbe& line = probe(phones[0]->cable().a());
    open_port();
    start_trace();
    BootBlockList list = v4_blocks();
    const Outcome o = boot(list, 4, 1);
    EXPECT_EQ(o.result, torv::kPlixBooted) << phone.record().text();
    EXPECT_TRUE(line.edges.empty()) << "DTR stays off";
    EXPECT_GE(host.now_ns(), 4000 * kMs);
    const auto trace = trace_lines();
    EXPECT_EQ(count(trace, "273"), 1u);
    EXPECT_EQ(count(trace, "272"), 0u);

    // Esc ends the wait for the operator.
    drop_probe();
    torv::reset_uart();
    host.clear_console();
    attach_phone("family=1,power=on,power_on_ms=1000000");
    open_port();
    host.press(kEsc, 2000 * kMs);
    BootBlockList again = v4_blocks();
    EXPECT_EQ(boot(again, 4, 1).exit_code, 302);
    EXPECT_EQ(out(), torv::message_text(torv::Msg::connect_aborted_by_user));
}

TEST_F(PlixBootTest, TheBootRomNeedsItsRateAndEvenParity) {
    struct Case {
        const char* what;
        const char* options;
        uint8_t divisor;
        int framing;
        bool fast_card;
        bool boots;
    };
    const Case cases[] = {
        {"28800 8E1", "family=1", 4, torv::kFraming8E1, false, true},
        {"57600 for a boot ROM at 28800", "family=1", 2, torv::kFraming8E1, false, false},
        {"14400 for a boot ROM at 28800", "family=1", 8, torv::kFraming8E1, false, false},
        {"no parity", "family=1", 4, torv::kFraming8N1, false, false},
        {"odd parity", "family=0", 4, torv::kFraming8O1, false, false},
        {"57600 8E1", "family=1,boot_baud=57600", 2, torv::kFraming8E1, false, true},
        {"101500 8E1 on the fast card", "family=1,boot_baud=101500", 4, torv::kFraming8E1, true,
         true},
        {"the fast card's divisor without its clock", "family=1,boot_baud=101500", 4,
         torv::kFraming8E1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        torv::reset_uart();
        host.clear_console();
        platform::set_fast_card(c.fast_card);
        sim::SimPhone& phone = attach_phone(c.options);
        open_port(c.divisor, c.framing, c.fast_card ? 1 : 0);
        const uint64_t esc_at = host.now_ns() + 5000 * kMs;
        host.press(kEsc, esc_at);
        BootBlockList list = v4_blocks();
        const Outcome o = boot(list, 4);
        if (c.boots) {
            EXPECT_EQ(o.result, torv::kPlixBooted) << phone.record().text();
            EXPECT_EQ(blocks_received(phone).size(), 4u);
            while (platform::kbhit()) {
                (void)platform::getch();  // the unused Esc
            }
        } else {
            EXPECT_EQ(o.exit_code, 302);
            EXPECT_TRUE(phone.record().find(EventKind::Sent, "prompt").empty())
                << phone.record().text();
            EXPECT_TRUE(std::any_of(phone.record().events().begin(), phone.record().events().end(),
                                    [](const sim::Event& e) {
                                        return e.kind == EventKind::Ignored &&
                                               e.what.rfind("not a knock", 0) == 0;
                                    }))
                << "the knocks arrive garbled\n"
                << phone.record().text();
        }
    }
}

}  // namespace
