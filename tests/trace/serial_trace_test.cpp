// The serial trace and the EMV test on a simulated cable: rates, framing, the frames with their
// check bytes, the notices and the end of the test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/uart.h"
#include "platform/host/deferred_line.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "trace/trace.h"
#include "trace/trace_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the serial half of the trace over the simulated cable: start() opens the port on end A, a
// test writes records or EMV messages, and received() empties end B so that the bytes can be
// compared or decoded. Rates, refusals, framing and shutdown are checked this way. The trace and
// the port table are global state, so a loop that starts the trace more than once ends or resets
// it between cases. The filter is set to mask 0xFF and level 3 after the port opens, to keep it
// from hiding the records under test.
class SerialTraceTest : public torv::test::TraceTest {
protected:
    // The serial trace at TRACERATE `rate`, with or without the EMV test.
    void start(int32_t rate = 0, int emv = 0) {
        // A failed assertion leaves start() but not the test that called it, so that test runs on
        // without a serial trace.
        ASSERT_EQ(torv::trace_serial_init(torv::uart_trace_port(), kTraceIndex, torv::kTraceSerial,
                                          rate, emv),
                  1)
            << out();
        torv::set_trace_filter(0xFF, 3);
    }
};

// The divisor is 115200 / rate rounded down; rate 0 means the default divisor 2, and a result of 0
// means the rate is refused. 115200 / 452 is 254.9 and gives 254, while 115200 / 451 is 255.4 and
// is refused, although 255 would still fit in a byte.
TEST(TraceRate, DivisorsFitTheDivisorByte) {
    struct Case {
        int32_t rate;
        uint8_t divisor;
    };
    const Case cases[] = {
        {0, 2},     {19200, 6}, {57600, 2}, {115200, 1}, {9600, 12},
        {452, 254}, {451, 0},   {300, 0},   {-9600, 0},  {115201, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(torv::trace_rate_divisor(c.rate), c.divisor) << c.rate;
    }
}

// Rounding the divisor down makes the line slightly faster than asked: rate 452 gives divisor 254,
// and 115200 / 254 is 453 baud. The monitor is set to the resulting rate, not the requested one,
// so that both ends agree.
TEST_F(SerialTraceTest, TheTracePortRunsAtTheTraceRate) {
    struct Case {
        int32_t rate;
        uint32_t baud;
    };
    for (const Case& c : {Case{19200, 19200}, Case{0, 57600}, Case{452, 453}}) {
        monitor(c.baud);
        start(c.rate);
        EXPECT_EQ(cable.a().config(), (platform::LineConfig{c.baud, 8, platform::Parity::None, 1}))
            << c.rate;
        EXPECT_EQ(torv::uart_is_open(kTraceIndex), 1);
        torv::trace_write(torv::trc::kDelay, 10);
        const Bytes got = received();
        // Asserted first, because begin() + 3 on a shorter vector would be undefined.
        ASSERT_GE(got.size(), 3u) << c.rate;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{0xB6, 0x6B, 0xB6})) << c.rate;
        torv::trace_end();
        EXPECT_EQ(torv::uart_is_open(kTraceIndex), 0);
    }
}

// A refused rate leaves nothing half started: the port stays closed, and the EMV test stays off
// although the last argument asks for it.
TEST_F(SerialTraceTest, ARateTooSlowOrTooFastForTheDivisorIsRefusedWithANotice) {
    struct Case {
        int language;
        int32_t rate;
        const char* notice;
    };
    const Case cases[] = {
        {0, 451,
         "\nTRACERATE 451 wird nicht unterstuetzt (452 bis 115200 Baud), kein serielles Tracen!\n"},
        {1, 200000, "\nTRACERATE 200000 is not supported (452 to 115200 baud), no serial trace!\n"},
    };
    for (const Case& c : cases) {
        host.clear_console();
        torv::set_language(c.language);
        EXPECT_EQ(torv::trace_serial_init(torv::uart_trace_port(), kTraceIndex, torv::kTraceSerial,
                                          c.rate, 1),
                  0);
        EXPECT_EQ(out(), c.notice);
        EXPECT_EQ(torv::uart_is_open(kTraceIndex), 0);
        EXPECT_EQ(torv::emv_active(), 0);
    }
}

TEST_F(SerialTraceTest, AMissingTracePortMeansNoSerialTraceAndNoMessage) {
    host.set_serial_line(kTraceCom, nullptr);
    machine.install_serial_ports();
    EXPECT_EQ(
        torv::trace_serial_init(torv::uart_trace_port(), kTraceIndex, torv::kTraceSerial, 0, 1), 0);
    EXPECT_EQ(torv::emv_active(), 0);
    EXPECT_EQ(out(), "");
    torv::trace_write(torv::trc::kStartMarker, 0, 60);
    EXPECT_TRUE(received().empty());
}

// A trace port whose device is there but cannot be opened when the trace opens it (another
// program holds it): the line says why, and the run goes on without a serial trace and without
// announcing one.
TEST_F(SerialTraceTest, ATracePortWhoseDeviceCannotBeOpenedMeansNoSerialTrace) {
    // The line object exists, so the port counts as present; the failure comes from the callback,
    // which returns null and leaves its reason in why.
    platform::DeferredLine held("/dev/ttyUSB1", [](std::string& why) {
        why = "cannot open /dev/ttyUSB1: busy; another program holds it";
        return std::unique_ptr<platform::SerialLine>();
    });
    host.set_serial_line(kTraceCom, &held);
    machine.install_serial_ports();
    EXPECT_EQ(
        torv::trace_serial_init(torv::uart_trace_port(), kTraceIndex, torv::kTraceSerial, 0, 1), 0);
    EXPECT_EQ(torv::uart_is_open(kTraceIndex), 0);
    EXPECT_EQ(torv::emv_active(), 0);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "torv: COM" + std::to_string(kTraceCom) +
                         ": cannot open /dev/ttyUSB1: busy; another program holds it\n");
    // The host was given the address of held, a local object, so it is detached before held goes
    // out of scope.
    host.set_serial_line(kTraceCom, nullptr);
    machine.install_serial_ports();
}

TEST_F(SerialTraceTest, RecordsGoOutFramedAndDecodeLikeTheFile) {
    start();
    torv::trace_write(torv::trc::kUpdateState, "TestSwSenden");
    torv::trace_write(torv::trc::kBaudrate, 115.0, 1);
    // 70000 does not fit in 16 bits, where it would come back as 4464, so the second counter has
    // to travel in a wider field.
    torv::trace_write(torv::trc::kLinkCounters, 3, 70000);
    torv::trace_write_raw(torv::trc::kControlBlockSent, Bytes{1, 4});  // the file's alone
    const Bytes got = received();
    const torv::TraceDecoding d = torv::decode_trace(got, torv::TraceSource::Serial);
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.entries.size(), 3u);
    EXPECT_EQ(d.entries[0].offset, 0u);
    EXPECT_EQ(d.entries[0].values.at(0).text, "TestSwSenden");
    EXPECT_EQ(d.entries[1].values.at(0).real, 115.0);
    EXPECT_EQ(d.entries[1].values.at(1).number, 1u);
    EXPECT_EQ(d.entries[2].values.at(1).number, 70000u);
    EXPECT_EQ(torv::guess_trace_source(got), torv::TraceSource::Serial);
}

// A frame is a length byte, the type, the values with the low byte first, and a check byte. The
// length counts the bytes after itself, and the check is the XOR of the bytes before it: 06 ^ 30 ^
// 00 ^ 02 ^ 03 ^ 00 = 37, with 512 sent as 00 02. Type 40h sends just the low byte of its first
// value, type 20h ignores both values, and type 50h sends nothing.
TEST_F(SerialTraceTest, EmvFramesCarryTheirLengthAndCheckByte) {
    start(0, 1);
    EXPECT_EQ(torv::emv_active(), 1);
    struct Case {
        uint8_t type;
        uint16_t v1, v2;
        Bytes frame;
    };
    const Case cases[] = {
        {0x30, 512, 3, {0x06, 0x30, 0x00, 0x02, 0x03, 0x00, 0x37}},
        {0x00, 0, 0, {0x02, 0x00, 0x02}},
        {0x10, 0, 0, {0x02, 0x10, 0x12}},
        {0x11, 0, 0, {0x02, 0x11, 0x13}},
        {0x20, 9, 9, {0x02, 0x20, 0x22}},
        {0x21, 0, 0, {0x02, 0x21, 0x23}},
        {0x40, 0x0101, 0, {0x03, 0x40, 0x01, 0x42}},
        {0x50, 1, 2, {}},
    };
    for (const Case& c : cases) {
        torv::emv_message(c.type, c.v1, c.v2);
        // received() empties the line, so each comparison sees the bytes of its own message alone.
        EXPECT_EQ(received(), c.frame) << int(c.type);
    }
}

TEST_F(SerialTraceTest, WithTheEmvTestAndNoFileThePortCarriesOnlyFrames) {
    start(0, 1);
    torv::trace_write(torv::trc::kStartMarker, 0, 60);
    torv::emv_message(torv::kEmvStatus, 512, 3);
    torv::trace_write(torv::trc::kExitCode, 0);
    const Bytes got = received();
    EXPECT_EQ(got, (Bytes{0x06, 0x30, 0x00, 0x02, 0x03, 0x00, 0x37}));
    const torv::TraceDecoding d = torv::decode_trace(got, torv::TraceSource::Serial);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(torv::describe_entry(d.entries.at(0)),
              "00000000  EMV 30h transmission status  sent 512, repeated 3");
}

// Tracing to a file does not count as serial tracing, so both modes get the notice and a later EMV
// message is dropped.
TEST_F(SerialTraceTest, TheEmvTestNeedsTheSerialTrace) {
    for (const int mode : {torv::kTraceDisabled, torv::kTraceToFile}) {
        host.clear_console();
        EXPECT_EQ(torv::trace_serial_init(torv::uart_trace_port(), kTraceIndex, mode, 0, 1), 0);
        EXPECT_EQ(out(), "\nFuer EMV-Messages bitte serielles Tracen aktivieren!");
        EXPECT_EQ(torv::emv_active(), 0);
        torv::emv_message(torv::kEmvRunStart);
        EXPECT_TRUE(received().empty());
    }
}

// trace_end sends the error flag in a type 40h frame, 00 normally and 01 after emv_note_error, and
// takes at least 500 ms of simulated time.
TEST_F(SerialTraceTest, TraceEndReportsTheEmvErrorFlagOnceAndClosesThePort) {
    struct Case {
        bool repeated;
        Bytes frame;
        const char* warning;
    };
    const Case cases[] = {
        {false, {0x03, 0x40, 0x00, 0x43}, ""},
        {true,
         {0x03, 0x40, 0x01, 0x42},
         "\033[0m\033[31;40;1m\nEMV-Booten nicht korrekt beendet !\033[0m"},
    };
    for (const Case& c : cases) {
        torv::reset_trace();
        host.clear_console();
        start(0, 1);
        if (c.repeated) {
            torv::emv_note_error();
        }
        const double before = now_ms();
        torv::trace_end();
        EXPECT_GE(now_ms() - before, 500.0);
        EXPECT_EQ(received(), c.frame);
        EXPECT_EQ(err(), c.warning);  // on the error stream even without the ANSI driver
        EXPECT_EQ(out(), "");
        EXPECT_EQ(torv::uart_is_open(kTraceIndex), 0);
        EXPECT_FALSE(torv::serial_trace_active());

        torv::trace_end();  // report_exit ends the trace once more
        EXPECT_TRUE(received().empty());
        // err() still holds the first warning, so equality means that it was not printed a second
        // time.
        EXPECT_EQ(err(), c.warning);
    }
}

TEST_F(SerialTraceTest, TheEmvWaitIsKeptForTheBlockTransmission) {
    EXPECT_EQ(torv::emv_wait_ms(), 0);
    torv::set_emv_wait(200);
    EXPECT_EQ(torv::emv_wait_ms(), 200);
}

}  // namespace
