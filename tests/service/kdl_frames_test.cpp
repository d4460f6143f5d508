// Frames of the service bus against a scripted phone on a simulated cable, in virtual time:
// sending, receiving with the sliding header search, the filter and the time limits, the
// memory-read request and the alive check with its AT-command fallback.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/scripted_phone.h"
#include "platform/pc.h"
#include "service/kdl.h"
#include "service/kdl_port.h"
#include "support/bus_frame.h"
#include "support/sim_pc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using torv::test::ScriptedPhone;

// Plays service-bus frames over a simulated COM1 cable, with the library at one end and the phone
// at the other. A frame is a type byte, a length byte, a check byte that is the XOR of those two,
// and the payload. The fixture opens the connection before each test; the phone's end then either
// follows a script through phone() or is read raw from cable.b(). Cases in a loop share one
// connection and its receive buffer, so each has to take off what it left before the next one
// starts.
constexpr platform::LineConfig k57600{57600, 8, platform::Parity::None, 1};
constexpr platform::LineConfig k19200{19200, 8, platform::Parity::None, 1};

using torv::test::bus::frame;

// Takes the left side by value and appends to that copy, so the shared constants stay unchanged
// when a case joins noise and frames.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kAliveRequest = frame(0x02, {0x14});
const Bytes kAliveAnswer = frame(0x02, {0x14, 0xAA});

class KdlFramesTest : public torv::test::SimPcTest {
protected:
    // The line has to be attached before kdl_open, which fails on a port without a UART. Fatal
    // gtest assertions cannot be used in a constructor, so a failed open is recorded and the test
    // still runs.
    KdlFramesTest() : cable(attach_com(1)) {
        cable.b().configure(k57600);
        EXPECT_EQ(torv::kdl_open(0, 7, 1024), 1);
    }
    // The host was given a raw pointer, so the peer has to be taken out before m_phone is
    // destroyed with the members.
    ~KdlFramesTest() override {
        if (m_phone) {
            host.remove_peer(m_phone.get());
        }
    }

    // Created on first use. Tests that read cable.b() themselves never call this, so no scripted
    // phone is listening at that end.
    ScriptedPhone& phone() {
        if (!m_phone) {
            m_phone = std::make_unique<ScriptedPhone>(cable.b());
            host.add_peer(m_phone.get());
        }
        return *m_phone;
    }

    struct Received {
        int length = 0;
        uint8_t type = 0;
        Bytes payload;
        double ms = 0;  // how long the receive took
    };
    // Type 0 and first byte 0 mean no filter. The buffer of 255 bytes holds the longest payload
    // that a one-byte length can announce. On a length of 0 the payload comes back empty.
    Received receive(uint8_t type = 0, uint8_t first = 0) {
        Received r;
        uint8_t buffer[255] = {};
        const double start = now_ms();
        r.length = torv::kdl_receive_frame(0, type, first, &r.type, buffer);
        r.ms = now_ms() - start;
        r.payload.assign(buffer, buffer + r.length);
        return r;
    }

    platform::SimLinePair& cable;

private:
    std::unique_ptr<ScriptedPhone> m_phone;
};

TEST_F(KdlFramesTest, SendFrameCutsTo254AndSendsNothingForLengthZero) {
    struct Case {
        std::size_t length;
        Bytes header;
        std::size_t payload;
    };
    // Shorter than the 1000 bytes one case claims: this works only because no more than 254 bytes
    // are taken from it.
    Bytes payload(300);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i);
    }
    // The third header byte is the XOR of the first two: 0x0E ^ 0x03 = 0x0D, and 0x0E ^ 0xFE =
    // 0xF0. Lengths above 254 are cut before the header is made, so it announces what is really
    // sent.
    const Case cases[] = {
        {3, {0x0E, 0x03, 0x0D}, 3},
        {254, {0x0E, 0xFE, 0xF0}, 254},
        {255, {0x0E, 0xFE, 0xF0}, 254},
        {1000, {0x0E, 0xFE, 0xF0}, 254},
        {0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        torv::kdl_send_frame(0, 0x0E, c.length, payload.data());
        // The longest frame has 3 + 254 bytes and needs 44.6 ms at 57600 baud.
        pass_ms(60);
        Bytes got;
        while (auto b = cable.b().receive()) {
            got.push_back(*b);
        }
        Bytes expected = c.header;
        expected.insert(expected.end(), payload.begin(),
                        payload.begin() + static_cast<long>(c.payload));
        EXPECT_EQ(got, expected);
    }
}

TEST_F(KdlFramesTest, ReceiveFindsFramesInNoiseAndDropsWhatIsNotAFrame) {
    const Bytes alive = kAliveAnswer;
    const Bytes text = frame(0x09, {'H', 'I'});
    // The check byte would have to be 0x01 ^ 0x01 = 0, so a window of three ones is slid past.
    const Bytes ones63(63, 0x01);  // no three of them look like a header
    const Bytes ones64(64, 0x01);
    struct Case {
        const char* what;
        Bytes line;
        uint8_t type;
        uint8_t first;
        int length;  // 0: nothing within the time limit
    };
    // The search looks at three bytes and slides on by one. After 63 ones the frame's header
    // stands in the window at the 63rd slide and is taken; after 64 ones it would take the 64th
    // slide, which ends the attempt and uses up the header. The two payload bytes then left over
    // cannot be recognised as a frame.
    const Case cases[] = {
        {"a plain frame", alive, 0, 0, 2},
        {"two garbage bytes before it: two slides", Bytes{0x37, 0x99} + alive, 0x02, 0x14, 2},
        {"a header with a wrong check byte, slid past", Bytes{0x0E, 0x02, 0x07} + alive, 0x02, 0,
         2},
        {"63 slides", ones63 + alive, 0x02, 0x14, 2},
        {"the 64th slide ends the attempt, with the frame's header", ones64 + alive, 0x02, 0x14, 0},
        {"a header of length 0 is no frame", Bytes{0x05, 0x00, 0x05} + alive, 0, 0, 2},
        {"another type first: dropped, the next one taken", text + alive, 0x02, 0, 2},
        {"another first byte: dropped", frame(0x02, {0x02, 0x00}) + alive, 0x02, 0x14, 2},
        {"only another type", text, 0x02, 0, 0},
        {"a truncated frame", Bytes{0x0E, 0x05, 0x0B, 0x01}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        phone().send(c.line);
        const Received r = receive(c.type, c.first);
        EXPECT_EQ(r.length, c.length);
        // Each case that expects a frame ends with the alive answer, so type and payload are the
        // same for all of them.
        if (c.length != 0) {
            EXPECT_EQ(r.type, 0x02);
            EXPECT_EQ(r.payload, (Bytes{0x14, 0xAA}));
        }
        pass_ms(600);  // the rest of a broken frame goes by
        (void)receive();
        EXPECT_EQ(torv::kdl_port_waiting(0), 0) << "nothing of it is left";
    }
}

TEST_F(KdlFramesTest, AnswerTimeLimitIs250Ms) {
    struct Case {
        double answer_after_ms;
        int length;
    };
    const Case cases[] = {{0, 2}, {240, 2}, {260, 0}};
    host.set_idle_step_limit_ns(2'000);  // waits end within microseconds of their time
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer_after_ms);
        phone().expect(kAliveRequest).pause_ms(c.answer_after_ms).send(kAliveAnswer);
        // kdl_send_frame makes the header itself, so the three header bytes are skipped and only
        // the payload byte 0x14 is handed over.
        torv::kdl_send_frame(0, 0x02, 1, kAliveRequest.data() + 3);
        const Received r = receive(0x02, 0x14);
        EXPECT_EQ(r.length, c.length);
        EXPECT_LE(r.ms, 275);
        if (c.length == 0) {
            EXPECT_GE(r.ms, 260) << "26 attempts, 10 ms apart";
        }
        // The answer after 260 ms comes when the receive has given up. It is let in and taken off
        // here.
        pass_ms(50);
        (void)receive();
    }
    EXPECT_TRUE(phone().mismatches().empty());
}

TEST_F(KdlFramesTest, GarbageTruncatedFramesAndFloodsEndEachReceiveInItsTime) {
    struct Case {
        const char* what;
        Bytes line;
        double limit_ms;
    };
    Bytes garbage;
    // 73 is odd, so the bytes run through all 256 values before they repeat.
    for (int i = 0; i < 3000; ++i) {
        garbage.push_back(static_cast<uint8_t>(i * 73 + 1));
    }
    Bytes others;
    while (others.size() < 3000) {
        others = others + frame(0x09, {'x'});
    }
    Bytes header_only;
    for (int i = 0; i < 100; ++i) {
        // The header is valid, 0x0E ^ 0x10 = 0x1E, and announces 16 bytes. What follows the first
        // one is more headers, so a payload read from them starts with 0x0E and not with the 0x01
        // asked for.
        header_only = header_only + Bytes{0x0E, 0x10, 0x1E};
    }
    const Case cases[] = {
        // At most the receive's bound on the clock (15 ticks) and the attempt under way then
        // (9 ticks).
        {"a flood of garbage", garbage, 24 * 54.93 + 10},
        {"a flood of frames of another type", others, 300},
        {"headers whose payload never comes", header_only, 24 * 54.93 + 10},
        {"one byte", {0x0E}, 800},  // the frame's 494 ms, then the rest of the 260 ms
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        phone().send(c.line);
        pass_ms(1);
        const Received r = receive(0x0E, 0x01);
        EXPECT_EQ(r.length, 0);
        EXPECT_LE(r.ms, c.limit_ms);
        // The time for 3000 bytes of 10 bits at 57.6 bits a millisecond, 521 ms, and 600 ms more,
        // so that the longest flood has ended before the next case.
        pass_ms(3000.0 * 10 / 57.6 + 600);
        (void)receive();
    }
}

TEST_F(KdlFramesTest, MemoryReadRequestIsLittleEndianAndCutTo31) {
    // The payload is 0x02, the address in four bytes and the count in two, each low byte first:
    // 0x87FF70 goes out as 70 FF 87 00 and 16 as 10 00. Counts of 40 and 0xFFFF both become 31.
    phone()
        .expect(frame(0x02, {0x02, 0x70, 0xFF, 0x87, 0x00, 0x10, 0x00}))
        .expect(frame(0x02, {0x02, 0xC0, 0xFF, 0x00, 0x00, 31, 0x00}))
        .expect(frame(0x02, {0x02, 0x04, 0x03, 0x02, 0x01, 31, 0x00}));
    torv::kdl_request_memory(0, 0x87FF70, 16);
    torv::kdl_request_memory(0, 0x00FFC0, 40);
    torv::kdl_request_memory(0, 0x01020304, 0xFFFF);
    // Three requests of 10 bytes take 5.2 ms on the line.
    pass_ms(20);
    EXPECT_TRUE(phone().done());
    // The streamed text is evaluated only when the check fails, and then the list has a first
    // entry.
    EXPECT_TRUE(phone().mismatches().empty()) << phone().mismatches().front();
}

TEST_F(KdlFramesTest, AliveAnswersAAh) {
    phone().expect(kAliveRequest).send(kAliveAnswer);
    EXPECT_EQ(torv::kdl_alive(0, 0), 0xAA);
    EXPECT_TRUE(phone().mismatches().empty());
    // A different second byte is no answer.
    phone().expect(kAliveRequest).send(frame(0x02, {0x14, 0x55}));
    // Right first two bytes but one byte too many: this is refused as well, so the third attempt
    // gets the answer.
    phone().expect(kAliveRequest).send(frame(0x02, {0x14, 0xAA, 0x00}));
    phone().expect(kAliveRequest).send(kAliveAnswer);
    EXPECT_EQ(torv::kdl_alive(0, 1), 0xAA);
    EXPECT_TRUE(phone().done());
}

TEST_F(KdlFramesTest, AliveWithoutFallbackTriesThreeTimes) {
    const double start = now_ms();
    EXPECT_EQ(torv::kdl_alive(0, 1), 0);
    // Each attempt lasts a full receive limit of 260 ms, 780 ms for the three.
    EXPECT_GE(now_ms() - start, 3 * 260);
    EXPECT_LE(now_ms() - start, 3 * 275);
    Bytes got;
    while (auto b = cable.b().receive()) {
        got.push_back(*b);
    }
    EXPECT_EQ(got, kAliveRequest + kAliveRequest + kAliveRequest) << "nothing else";
}

// What reaches the phone's end, at the rate it listens at.
std::string clean_text(platform::SimLineEnd& end) {
    std::string text;
    // receive_frame also hands over bytes with framing errors. They become dots, so what was sent
    // at another rate stays visible in the text.
    while (auto b = end.receive_frame()) {
        if (!b->framing_error && b->value >= 0x20 && b->value < 0x7F) {
            text += static_cast<char>(b->value);
        } else if (!b->framing_error && b->value == '\r') {
            text += "\\r";
        } else {
            text += '.';
        }
    }
    return text;
}

TEST_F(KdlFramesTest, AliveFallbackSendsTheAtWakeAt19200AndComesBack) {
    cable.b().configure(k19200);  // a phone in AT-command mode: it hears only the wake
    const double start = now_ms();
    EXPECT_EQ(torv::kdl_alive(0, 0), 0);
    const std::string heard = clean_text(cable.b());
    // Each attempt: the request at 57600 (noise at 19200), the first half of both wake commands
    // (a silent phone answers neither), and the wake's own alive check at 19200.
    std::size_t wakes = 0;
    // The four dots are the alive request 02 01 03 14, whose bytes are all unprintable. They
    // follow the two half commands only when the check is sent at 19200, the rate this end hears.
    for (std::size_t at = heard.find("at^hqwat^hkd...."); at != std::string::npos;
         at = heard.find("at^hqwat^hkd....", at + 1)) {
        ++wakes;
    }
    EXPECT_EQ(wakes, 3u) << heard;
    // This belongs to the second half of a wake command, which must not go out when the first half
    // got no answer.
    EXPECT_EQ(heard.find("e=1"), std::string::npos) << heard;
    EXPECT_EQ(torv::kdl_baud_index(0), 7);
    EXPECT_EQ(cable.a().config(), k57600) << "the connection's rate again";
    // 3 x (an attempt, two half commands of 500 ms, 3 attempts at 19200).
    EXPECT_GE(now_ms() - start, 3 * (260 + 1000 + 3 * 260));
}

}  // namespace
