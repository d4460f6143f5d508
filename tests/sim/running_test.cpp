// The simulated phone running its own software, driven by a scripted PC from the wire format:
// the service bus's frames and commands, AT-command mode, switching off, and the software
// information it reads from its flash before and after an update.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "scripted_pc.h"
#include "sim/flash.h"
#include "support/bus_frame.h"

namespace simtest {
namespace {

using sim::Stage;

using torv::test::bus::frame;

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes memory_read(uint32_t address, uint16_t count) {
    return frame(0x02, {0x02, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                        static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24),
                        static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
}

const Bytes kAlive = frame(0x02, {0x14});
const Bytes kAliveAnswer = frame(0x02, {0x14, 0xAA});

// A frame of the phone: the header, then the payload it announces.
Bytes read_frame(ScriptedPc& pc, uint64_t timeout_ms = 100) {
    Bytes out = pc.read(3, timeout_ms);
    if (out.size() == 3) {
        const Bytes rest = pc.read(out[1], 20);
        out.insert(out.end(), rest.begin(), rest.end());
    }
    return out;
}

Bytes ask(ScriptedPc& pc, const Bytes& request) {
    pc.send(request);
    return read_frame(pc);
}

constexpr const char* kPhone =
    "running=yes,family=1,battery_mv=3650,sw_version=0x21,project=S35i,sw_date=01.02.03,"
    "sw_time=12:34:56";

TEST(RunningPhone, AnswersEveryQueryFromItsScenario) {
    ScriptedPc pc(kPhone);
    pc.open(57600, Parity::None);
    const Bytes name = text("S35i") + Bytes(12, 0x00);
    const Bytes date = text("01.02.0312:34:56");
    struct Case {
        const char* what;
        Bytes request;
        Bytes answer;
    };
    const Case cases[] = {
        {"alive", kAlive, kAliveAnswer},
        {"ignition: DTR is off", frame(0x0E, {0x01}), frame(0x0E, {0x01, 0x00})},
        {"battery", frame(0x0E, {0x02}), frame(0x0E, {0x02, 0x42, 0x0E})},
        {"version", frame(0x0E, {0x03}), frame(0x0E, {0x03, 0x21})},
        {"switch-off repeat", frame(0x0E, {0x05}), frame(0x0E, {0x05, 0x00})},
        {"project name", frame(0x0E, {0x07}), frame(0x0E, Bytes{0x07} + name)},
        {"software date", frame(0x0E, {0x08}), frame(0x0E, Bytes{0x08} + date)},
        {"name from memory", memory_read(0x07FF70, 16), frame(0x02, Bytes{0x02} + name)},
        {"date from memory", memory_read(0x07FF00, 16), frame(0x02, Bytes{0x02} + date)},
        {"the switch-off word", memory_read(0x00FFC0, 2), frame(0x02, {0x02, 0x00, 0x00})},
        {"memory outside the flash", memory_read(0x900000, 2), frame(0x02, {0x02, 0, 0})},
        {"an unknown command", frame(0x0E, {0x06}), {}},
        {"a frame of an unknown type", frame(0x0B, {0x01}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(pc, c.request), c.answer) << pc.record();
    }
    const Bytes most = ask(pc, memory_read(0x07FF00, 40));
    ASSERT_EQ(most.size(), 3u + 1 + 31) << "31 bytes at most";
    EXPECT_EQ(Bytes(most.begin() + 4, most.begin() + 20), date);
    pc.dtr(true);
    EXPECT_EQ(ask(pc, frame(0x0E, {0x01})), frame(0x0E, {0x01, 0x01})) << "it sees the ignition";
    EXPECT_EQ(pc.phone().stage(), Stage::Running) << "DTR does not start a boot ROM";
}

TEST(RunningPhone, FindsFramesInNoiseAndAnswersAtItsOwnPace) {
    ScriptedPc pc(std::string(kPhone) + ",answer_ms=30");
    pc.open(57600, Parity::None);
    pc.send(Bytes{0x37, 0x0E, 0x99} + kAlive);
    EXPECT_EQ(pc.read(1, 25), Bytes{}) << "not before its reaction time";
    EXPECT_EQ(read_frame(pc), kAliveAnswer);
    // A frame broken off is dropped; the next one is answered.
    pc.send(Bytes{0x0E, 0x01});
    pc.wait_ms(150);
    EXPECT_EQ(ask(pc, frame(0x0E, {0x03})), frame(0x0E, {0x03, 0x21}));
    // At another rate the PC's bytes are noise to it.
    pc.open(19200, Parity::None);
    pc.send(kAlive);
    EXPECT_EQ(pc.drain(100), Bytes{});
}

TEST(RunningPhone, FamilyThreeHasItsFlashInBank87h) {
    ScriptedPc pc("running=yes,family=3,project=E10");
    pc.open(57600, Parity::None);
    const Bytes name = text("E10") + Bytes(13, 0x00);
    EXPECT_EQ(ask(pc, memory_read(0x87FF70, 16)), frame(0x02, Bytes{0x02} + name));
    EXPECT_EQ(ask(pc, memory_read(0x07FF70, 3)), frame(0x02, {0x02, 0, 0, 0})) << "RAM";
}

TEST(RunningPhone, QueriesTheScenarioLeavesUnanswered) {
    struct Case {
        const char* option;
        Bytes request;
    };
    const Case cases[] = {
        {"ignition", frame(0x0E, {0x01})},
        {"battery", frame(0x0E, {0x02})},
        {"version", frame(0x0E, {0x03})},
        {"off_repeat", frame(0x0E, {0x05})},
        {"name", frame(0x0E, {0x07})},
        {"date", frame(0x0E, {0x08})},
        {"alive", kAlive},
        {"memory", memory_read(0x07FF00, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ScriptedPc pc(std::string(kPhone) + ",no_answer=" + c.option);
        pc.open(57600, Parity::None);
        EXPECT_EQ(ask(pc, c.request), Bytes{});
        const Case& other = &c == &cases[0] ? cases[1] : cases[0];
        EXPECT_FALSE(ask(pc, other.request).empty()) << "the others are answered";
    }
}

TEST(RunningPhone, SwitchesOffAndStaysSilent) {
    ScriptedPc pc(std::string(kPhone) + ",off_ms=40,off_commands=2,off_repeat=yes");
    pc.open(57600, Parity::None);
    EXPECT_EQ(ask(pc, frame(0x0E, {0x05})), frame(0x0E, {0x05, 0x01}));
    EXPECT_EQ(ask(pc, memory_read(0x00FFC0, 2)), frame(0x02, {0x02, 0x80, 0x00}));
    pc.send(frame(0x0E, {0x04}));
    pc.wait_ms(100);
    EXPECT_EQ(ask(pc, kAlive), kAliveAnswer) << "the first command is not enough";
    pc.send(frame(0x0E, {0x04}));
    EXPECT_EQ(ask(pc, kAlive), kAliveAnswer) << "it is going down";
    pc.wait_ms(50);
    EXPECT_EQ(pc.phone().stage(), Stage::Off);
    EXPECT_EQ(ask(pc, kAlive), Bytes{});
    EXPECT_EQ(ask(pc, frame(0x0E, {0x02})), Bytes{});
}

TEST(RunningPhone, APhoneThatIsOffStaysSilent) {
    ScriptedPc pc("family=1");
    pc.open(57600, Parity::None);
    EXPECT_EQ(ask(pc, kAlive), Bytes{});
    EXPECT_EQ(ask(pc, frame(0x0E, {0x02})), Bytes{});
    EXPECT_EQ(pc.phone().stage(), Stage::Off);
}

TEST(RunningPhone, OnlyTheAtWakeTurnsAtCommandModeIntoTheServiceBus) {
    struct Case {
        const char* wake;
        const char* command;
        bool taken;
    };
    const Case cases[] = {
        {"any", "at^hqwe=1\r", true},   {"any", "AT^HKDL=1\r", true},
        {"hkdl", "at^hqwe=1\r", false}, {"hkdl", "at^hkdl=1\r", true},
        {"hqwe", "at^hkdl=1\r", false}, {"any", "at\r", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ScriptedPc pc(std::string(kPhone) + ",at_mode=yes,at_wake=" + c.wake);
        pc.open(57600, Parity::None);
        pc.send(kAlive);
        EXPECT_NE(read_frame(pc), kAliveAnswer) << "not on the bus";
        pc.drain(20);  // the echo of what it made of the frame
        pc.open(19200, Parity::None);
        const std::string command = c.command;
        pc.send(text(command));
        const std::string reply =
            command + (c.taken || command == "at\r" ? "\r\nOK\r\n" : "\r\nERROR\r\n");
        EXPECT_EQ(pc.read(reply.size(), 20), text(reply)) << "echo, then the answer";
        pc.wait_ms(2);
        pc.open(57600, Parity::None);
        const Bytes answer = ask(pc, kAlive);
        if (c.taken) {
            EXPECT_EQ(answer, kAliveAnswer) << pc.record();
        } else {
            EXPECT_NE(answer, kAliveAnswer) << "still in AT-command mode";
        }
    }
}

TEST(RunningPhone, WritesItsTextLinesAgainAndAgain) {
    ScriptedPc pc(std::string(kPhone) + ",text=self test,text=EXIT 7,text_ms=200");
    pc.open(57600, Parity::None);
    const Bytes lines = frame(0x09, text("self test")) + frame(0x09, text("EXIT 7"));
    EXPECT_EQ(pc.drain(150), Bytes{}) << "the first ones after 200 ms";
    EXPECT_EQ(pc.drain(100), lines);
    EXPECT_EQ(pc.drain(200), lines);
    EXPECT_EQ(ask(pc, kAlive), kAliveAnswer);
}

TEST(RunningPhone, IgnitionLineFaults) {
    for (const auto& [line, level] : {std::pair{"high", 1}, std::pair{"low", 0}}) {
        SCOPED_TRACE(line);
        ScriptedPc pc(std::string(kPhone) + ",ignition_line=" + line);
        pc.open(57600, Parity::None);
        for (const bool dtr : {false, true}) {
            pc.dtr(dtr);
            EXPECT_EQ(ask(pc, frame(0x0E, {0x01})),
                      frame(0x0E, {0x01, static_cast<uint8_t>(level)}));
        }
    }
}

TEST(RunningPhone, ReportsTheSoftwareItsFlashHolds) {
    ScriptedPc pc(kPhone);
    pc.open(57600, Parity::None);
    // What another software put there: the phone reads it, not its scenario.
    sim::Flash& flash = pc.phone().flash();
    flash.erase_all();
    ASSERT_FALSE(flash.program(0x07FF00, text("24.12.0423:59:00")));
    ASSERT_FALSE(flash.program(0x07FF70, text("C45")));
    ASSERT_FALSE(flash.program(0x07FF80, Bytes{0x33}));
    EXPECT_EQ(ask(pc, frame(0x0E, {0x08})), frame(0x0E, Bytes{0x08} + text("24.12.0423:59:00")));
    EXPECT_EQ(ask(pc, frame(0x0E, {0x07})),
              frame(0x0E, Bytes{0x07} + text("C45") + Bytes(13, 0xFF)));
    EXPECT_EQ(ask(pc, frame(0x0E, {0x03})), frame(0x0E, {0x03, 0x33}));
}

TEST(RunningPhone, AFinishedUpdateRestartsIntoTheSoftwareItWrote) {
    ScriptedPc pc("family=1,sw_date=01.01.99,restart_ms=300,updated_text=EXIT 1,text_ms=0");
    ASSERT_TRUE(pc.plix_boot(28800, Parity::Even,
                             {filler(254, 1), filler(192, 2), filler(164, 3), filler(250, 4)}))
        << pc.record();
    pc.open(115200, Parity::Even);
    pc.send({ACK});
    EXPECT_EQ(pc.send_block(record(0x200, filler(64, 30))), ACK);
    EXPECT_EQ(pc.request(kEot), control(0x31));
    EXPECT_EQ(pc.request(control(0x50, {0x10}), 20'000), control(0x51, {0x10}));
    EXPECT_EQ(pc.send_block(record(0x07FF00, text("02.02.0208:00:00"))), ACK);
    EXPECT_EQ(pc.send_block(record(0x07FF80, {0x22})), ACK);
    EXPECT_EQ(pc.request(kEot)[4], 0x00) << "the statistics";
    EXPECT_EQ(pc.phone().stage(), Stage::Finished);

    pc.open(57600, Parity::None);
    const Bytes first = pc.drain(400);
    EXPECT_EQ(pc.phone().stage(), Stage::Running);
    EXPECT_EQ(first, frame(0x09, text("EXIT 1"))) << "the new software's line";
    EXPECT_EQ(ask(pc, frame(0x0E, {0x08})), frame(0x0E, Bytes{0x08} + text("02.02.0208:00:00")));
    EXPECT_EQ(ask(pc, frame(0x0E, {0x03})), frame(0x0E, {0x03, 0x22}));
    EXPECT_EQ(ask(pc, memory_read(0x07FF70, 2)), frame(0x02, {0x02, 0xFF, 0xFF}))
        << "erased, and written by nobody";
}

TEST(RunningPhone, NoiseAndLossStrikeTheServiceBusToo) {
    ScriptedPc pc(std::string(kPhone) + ",loss=1");
    pc.open(57600, Parity::None);
    EXPECT_EQ(ask(pc, kAlive), Bytes{});
    EXPECT_THAT(pc.phone().record().names(sim::EventKind::Received),
                ::testing::Not(::testing::Contains("alive")));
}

}  // namespace
}  // namespace simtest
