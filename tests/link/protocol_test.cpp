// The block protocol against a scripted phone on COM1, through the real UART driver and model,
// at 57600 baud 8E1 in virtual time: the send side (acknowledgements, refusals, time-outs, early
// NAK, the phone's own block, overflow), the answer side (expected, text, unexpected and error
// blocks, bad blocks, the wait), and the EMV test of the mobile software.

#include "link/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "link/uart.h"
#include "platform/host/sim_line.h"
#include "platform/pc.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "runtime/timing.h"
#include "scripted_phone.h"
#include "support/sim_pc.h"
#include "trace/trace.h"
#include "trace/trace_decode.h"

namespace {

using torv::format;
using torv::message;
using torv::message_text;
using torv::Msg;
using torv::test::ScriptedPhone;
using Bytes = std::vector<uint8_t>;

// The driver calls count ports from zero, while host.set_serial_line() counts COM ports from one,
// so COM1 is 0 here and 1 there. Mixing the two up would wire the phone to the other port.
constexpr int kPort = 0;  // COM1
// The PC's UART divides 115200 baud, so 115200 / 2 = 57600. The divisor and the framing passed to
// uart_open must agree with the line settings given to the phone's end.
constexpr uint8_t kDivisor57600 = 2;
const platform::LineConfig k57600_8E1{57600, 8, platform::Parity::Even, 1};
const platform::LineConfig k57600_8N1{57600, 8, platform::Parity::None, 1};

// A control block as the phone or the PC frames it.
Bytes control_block(uint8_t mi, const Bytes& data = {}) {
    // The length byte counts the MI as well as the data, so a block without data has length 1 and
    // one with two data bytes has 3. It is a single byte, so the data must stay below 255 bytes.
    Bytes b{0xFF, 0xFF, 0xFF, static_cast<uint8_t>(data.size() + 1), mi};
    b.insert(b.end(), data.begin(), data.end());
    // The XOR runs over the lead bytes too. Three FFh leave FFh, so for length 01h and MI 21h the
    // check byte is FFh ^ 01h ^ 21h = DFh.
    uint8_t check = 0;
    for (const uint8_t x : b) {
        check ^= x;
    }
    b.push_back(check);
    return b;
}

// A data block of the mobile software: address, L = 64, data, check byte.
Bytes data_block(uint32_t address, uint8_t fill) {
    // The address goes out as 24 bits, high byte first: 200040h becomes 20h 00h 40h. With L, 64
    // data bytes and the check byte a block is 69 bytes long, the number the tests use for their
    // offsets.
    Bytes b{static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address), 64};
    for (int i = 0; i < 64; ++i) {
        // The pattern counts up from fill and wraps at 256, so neighbouring blocks with different
        // fills also differ in their data and a block sent out of turn shows up as a mismatch.
        b.push_back(static_cast<uint8_t>(fill + i));
    }
    uint8_t check = 0;
    for (const uint8_t x : b) {
        check ^= x;
    }
    b.push_back(check);
    return b;
}

// daten_senden takes one contiguous buffer and finds the blocks inside it, so the tests join
// theirs first.
Bytes concat(const std::vector<Bytes>& blocks) {
    Bytes all;
    for (const Bytes& b : blocks) {
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

// Results that await_answer hands to its failure handler. The handler is a plain function without
// access to the fixture, so the list is global; it has to be emptied before a test or a table case
// relies on it.
std::vector<int> g_failures;
void record_failure(int send_result) {
    g_failures.push_back(send_result);
}

// Joins a scripted phone to the program's COM1 over a simulated cable and opens the port, so that
// a test only has to load the phone's script and call the protocol. The script is loaded before
// the call, because the call itself drives the virtual time in which the phone replies. Tests that
// run several scripts swap this phone for one of their own and put it back afterwards.
class ProtocolTest : public torv::test::SimPcTest {
protected:
    ProtocolTest() {
        torv::set_language(1);
        g_failures.clear();
        (void)pair.b().configure(k57600_8E1);
        host.set_serial_line(1, &pair.a());
        // The UARTs are made from the lines known at this moment, so the cable has to be attached
        // before this call and the port opened after it.
        machine.install_serial_ports();
        host.add_peer(&phone);
        torv::uart_open(kPort, kDivisor57600, torv::kFraming8E1, 0);
    }
    // The members are destroyed after this body, so the host must let go of the phone and the
    // cable first. The port may already be closed, since a reported exit closes it.
    ~ProtocolTest() override {
        host.remove_peer(&phone);
        if (torv::uart_is_open(kPort) != 0) {
            torv::uart_close(kPort);
        }
        // The UARTs must not outlive the cables they talk to.
        host.set_serial_line(1, nullptr);
        host.set_serial_line(2, nullptr);
        machine.install_serial_ports();
    }

    // The three checks complement each other: the script ran to its end, the bytes it waited for
    // were the right ones, and nothing came beyond them. A byte still on the line would be missed,
    // so tests whose last byte comes from the PC call settle() first.
    void expect_script_played() {
        EXPECT_TRUE(phone.done());
        EXPECT_EQ(phone.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(phone.unexpected(), Bytes{});
    }

    // Waits until just after a whole second of the program's clock, so that the 1-second reads
    // of the answer wait end at known times.
    void align_to_second() {
        // The delay lies between 1 and 1000 ms: at 250 ms past the second it is 750, and exactly
        // on a second it is a full 1000 rather than zero.
        const auto ms = static_cast<uint16_t>(1000 - platform::clock_ms() % 1000);
        torv::delay_ms(ms);
    }

    // Runs the line a little longer, so that a byte the program sent last reaches the phone.
    void settle() { torv::delay_ms(5); }

    // The phone is constructed from the cable, so pair must be declared before it; destruction
    // then runs in the opposite order.
    platform::SimLinePair pair{host};
    ScriptedPhone phone{pair.b()};
};

// ---- The frame.

TEST_F(ProtocolTest, ControlBlocksAreFramedWithTheirCheckByte) {
    // N = 0: FFh FFh FFh 01h MI (FEh XOR MI); the end block is the control block of MI 04h.
    EXPECT_EQ(control_block(torv::MI_GIVE_FLASH_SIZE), (Bytes{0xFF, 0xFF, 0xFF, 0x01, 0x21, 0xDF}));
    // The expected bytes are spelled out here instead of coming from control_block, so that an
    // error shared by the helper and the program cannot hide. The last check byte works out as FFh
    // ^ 03h ^ 35h ^ 10h ^ 02h = DBh.
    phone.expect({0xFF, 0xFF, 0xFF, 0x01, 0x21, 0xFE ^ 0x21})
        .send({torv::kAck})
        .expect({0xFF, 0xFF, 0xFF, 0x01, 0x04, 0xFA})
        .send({torv::kAck})
        .expect({0xFF, 0xFF, 0xFF, 0x03, 0x35, 0x10, 0x02, 0xFF ^ 0x03 ^ 0x35 ^ 0x10 ^ 0x02})
        .send({torv::kAck});
    EXPECT_EQ(torv::send_control_block(kPort, torv::MI_GIVE_FLASH_SIZE, {}), torv::kSendAcked);
    EXPECT_EQ(torv::send_control_block(kPort, torv::MI_EOT, {}), torv::kSendAcked);
    const uint8_t list[] = {0x10, 0x02};
    EXPECT_EQ(torv::send_control_block(kPort, torv::MI_GIVE_FLASH_LIST, list), torv::kSendAcked);
    expect_script_played();
    EXPECT_EQ(out(), "");
}

// ---- The send side.

struct SendCase {
    const char* name;
    // Loads the phone's steps; it is run before the blocks are sent.
    std::function<void(ScriptedPhone&)> script;
    std::vector<Bytes> blocks;  // sent with one daten_senden call
    int result;
    // Builds the expected console text from message numbers, so the test does not depend on the
    // wording of a language.
    std::function<std::string()> output;
};

TEST_F(ProtocolTest, SendingBlocks) {
    const Bytes request = control_block(torv::MI_GIVE_FLASH_SIZE);
    const Bytes block1 = data_block(0x200000, 0x00);
    const Bytes block2 = data_block(0x200040, 0x40);
    const auto times = [](int n, const std::function<void()>& f) {
        for (int i = 0; i < n; ++i) {
            f();
        }
    };
    const SendCase cases[] = {
        {"ACK at once",
         [&](ScriptedPhone& p) { p.expect(request).send({torv::kAck}); },
         {request},
         torv::kSendAcked,
         [] { return std::string(); }},
        {"NAK, then ACK",
         [&](ScriptedPhone& p) {
             p.expect(request).send({torv::kNak}).expect(request).send({torv::kAck});
         },
         {request},
         torv::kSendAcked,
         [] { return std::string(); }},
        {"noise, then ACK",
         [&](ScriptedPhone& p) {
             p.expect(request).send({0x41}).expect(request).send({torv::kAck});
         },
         {request},
         torv::kSendAcked,
         [] { return std::string(); }},
        {"ten NAKs for the second block",
         [&](ScriptedPhone& p) {
             p.expect(block1).send({torv::kAck});
             times(10, [&] { p.expect(block2).send({torv::kNak}); });
         },
         {block1, block2},
         torv::kSendRefused,
         [] { return message<Msg::block_refused_too_often>(1u, 10); }},
        {"ten time-outs for the second block",
         [&](ScriptedPhone& p) {
             p.expect(block1).send({torv::kAck});
             times(10, [&] { p.expect(block2); });
         },
         {block1, block2},
         torv::kSendNoAck,
         [] {
             return message<Msg::ack_timeout>(20) + message<Msg::characters_sent>(69u) +
                    message<Msg::blocks_sent>(1u);
         }},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPhone p(pair.b());
        host.remove_peer(&phone);
        host.add_peer(&p);
        host.clear_console();
        c.script(p);
        const Bytes all = concat(c.blocks);
        const int r =
            torv::daten_senden(kPort, all.data(), static_cast<uint32_t>(all.size()),
                               static_cast<uint32_t>(c.blocks.size()), torv::kOutputQuiet);
        settle();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(out(), c.output());
        EXPECT_TRUE(p.done());
        EXPECT_EQ(p.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(p.unexpected(), Bytes{});
        host.remove_peer(&p);
        host.add_peer(&phone);
    }
    EXPECT_EQ(torv::link_nak_count(), 11u);
    EXPECT_EQ(torv::link_invalid_count(), 1u);
}

TEST_F(ProtocolTest, TenTimeOutsTakeTenAnswerWaits) {
    const Bytes request = control_block(torv::MI_GIVE_FLASH_SIZE);
    for (int i = 0; i < 10; ++i) {
        phone.expect(request);
    }
    const double start = now_ms();
    EXPECT_EQ(torv::send_control_block(kPort, torv::MI_GIVE_FLASH_SIZE, {}), torv::kSendNoAck);
    // Each wait of 3 s lasts between 2 and 3 s on the whole-second clock.
    EXPECT_GE(now_ms() - start, 20'000);
    // Ten waits last at most 30 s; the extra second leaves room for sending the six-byte request
    // ten times.
    EXPECT_LE(now_ms() - start, 31'000);
    expect_script_played();
}

// The sender has to watch the receiver while it is still transmitting. The phone refuses after 10
// of the 69 bytes, and the numbers beside the steps are the indexes used below to ask for dropped
// bytes and start times.
TEST_F(ProtocolTest, EarlyNakStopsTheBlockAndPausesBeforeTheRepeat) {
    const Bytes block = data_block(0x200000, 0x00);
    phone
        .expect(Bytes(block.begin(), block.begin() + 10))  // 0
        .send({torv::kNak})                                // 1
        .drain_ms(100)                                     // 2: the PC stops within a byte or two
        .expect(block)                                     // 3
        .send({torv::kAck});
    EXPECT_EQ(torv::daten_senden(kPort, block.data(), 69, 1, torv::kOutputQuiet), torv::kSendAcked);
    expect_script_played();
    // The bytes that were already on their way when the NAK came in. Without the early stop the
    // remaining 59 would be dropped here.
    EXPECT_LE(phone.dropped(2), 3u);
    // The repeat starts 310 ms after the PC saw the NAK.
    const auto resend = phone.received()[10 + phone.dropped(2)];
    // The repeat begins behind the 10 expected and the dropped bytes; with 2 dropped it is byte
    // 12, counting from zero. Time is measured from the start of the phone's NAK step, so the
    // NAK's own transmission falls within the 10 ms of tolerance.
    EXPECT_GE(resend.at_ns - phone.step_start_ns(1), 310'000'000u);
    EXPECT_LT(resend.at_ns - phone.step_start_ns(1), 320'000'000u);
    // A NAK in the middle of a block counts like one that follows it.
    EXPECT_EQ(torv::link_nak_count(), 1u);
}

// The phone starts its own block after three bytes of the request. The send gives way with
// kSendPhoneBlock instead of treating the block's first byte as noise, and await_answer then takes
// the block in and acknowledges it.
TEST_F(ProtocolTest, PhoneBlockDuringASendIsReceivedAfterIt) {
    const Bytes request = control_block(torv::MI_GIVE_FLASH_SIZE);
    const Bytes greeting = control_block(torv::MI_TSW_RUNNING, {0x01, 0x02});
    phone.expect(Bytes(request.begin(), request.begin() + 3))
        .send(greeting)
        .skip_until(torv::kAck);  // the rest of the request, if any, then the ACK
    uint8_t answer[torv::kAnswerBufferSize] = {};
    // The result is kept so that it can be checked and also passed on: await_answer needs it to
    // know that a block from the phone is pending.
    const int r = torv::send_control_block(kPort, torv::MI_GIVE_FLASH_SIZE, {});
    EXPECT_EQ(r, torv::kSendPhoneBlock);
    torv::await_answer(kPort, answer, torv::on_phone_error, record_failure, torv::MI_TSW_RUNNING, r,
                       3);
    settle();
    expect_script_played();
    // The answer buffer holds the MI, the number of data bytes without the MI, and then the data;
    // lead bytes, length byte and check byte are not stored.
    EXPECT_EQ(answer[0], torv::MI_TSW_RUNNING);
    EXPECT_EQ(answer[1], 2);
    EXPECT_EQ(answer[2], 0x01);
    EXPECT_EQ(answer[3], 0x02);
    EXPECT_EQ(g_failures, std::vector<int>{});
}

TEST_F(ProtocolTest, ReceiveOverflowEndsTheSend) {
    // 2100 bytes arrive while nobody reads: the ring of 2047 overflows.
    phone.send(Bytes(2100, 0x00)).expect(control_block(torv::MI_GIVE_FLASH_SIZE));
    torv::delay_ms(500);
    host.clear_console();
    EXPECT_EQ(torv::send_control_block(kPort, torv::MI_GIVE_FLASH_SIZE, {}), torv::kSendOverflow);
    EXPECT_EQ(out(), message<Msg::receive_buffer_overflow>(0u));
    settle();
    expect_script_played();
}

// ---- The answer side.

struct AnswerCase {
    const char* name;
    std::function<void(ScriptedPhone&)> script;  // after the request has been acknowledged
    uint8_t expected;
    // The wait in seconds. It also decides about the dots: with 5 an answer after 2.5 s, in the
    // third second, gives three of them, while the cases with 10 sit through longer silences and
    // print none.
    int wait;
    // Empty when await_answer returns to its caller; otherwise the code with which it ended the
    // program.
    std::optional<int> exit_code;
    // What the failure handler received. A failed wait reports 0, which is different from an empty
    // list, where the handler was not called.
    std::vector<int> failures;
    std::function<std::string()> output;
    Bytes answer = {};  // the answer buffer's first bytes afterwards, when given
};

TEST_F(ProtocolTest, Answers) {
    const Bytes flash_size = control_block(torv::MI_FLASH_SIZE, {0x00, 0x00, 0x20, 0x00});
    const Bytes abort_block = control_block(torv::MI_ABORT);
    const Bytes flash_size_answer{torv::MI_FLASH_SIZE, 4, 0x00, 0x00, 0x20, 0x00};
    const auto none = [] { return std::string(); };
    const auto times = [](int n, const std::function<void()>& f) {
        for (int i = 0; i < n; ++i) {
            f();
        }
    };
    const AnswerCase cases[] = {
        {"the expected answer",
         [&](ScriptedPhone& p) { p.pause_ms(200).send(flash_size).expect({torv::kAck}); },
         torv::MI_FLASH_SIZE,
         10,
         std::nullopt,
         {},
         none,
         flash_size_answer},
        {"the end block as an answer",
         [&](ScriptedPhone& p) {
             p.send({0xFF, 0xFF, 0xFF, 0x01, 0x04, 0xFA}).expect({torv::kAck});
         },
         torv::MI_EOT,
         10,
         std::nullopt,
         {},
         none,
         {torv::MI_EOT, 0}},
        {"a dot per second of waiting",
         [&](ScriptedPhone& p) { p.pause_ms(2500).send(flash_size).expect({torv::kAck}); },
         torv::MI_FLASH_SIZE,
         5,
         std::nullopt,
         {},
         [] { return std::string("..."); },
         flash_size_answer},
        {"a text from the phone",
         [&](ScriptedPhone& p) {
             p.send(control_block(torv::MI_TEXT, {'h', 'i', '%', 's'})).expect({torv::kAck});
         },
         torv::MI_FLASH_SIZE,
         10,
         std::nullopt,
         {},
         [] { return std::string("hi%s"); },
         {torv::MI_TEXT, 4, 'h', 'i', '%', 's'}},
        {"an unexpected MI",
         [&](ScriptedPhone& p) {
             p.send(control_block(0x45, {0x01, 0xAB})).expect({torv::kAck});
         },
         torv::MI_FLASH_SIZE,
         10,
         91,
         {},
         [] {
             return message<Msg::control_block_mi_invalid>(0x45) +
                    message_text(Msg::answer_data_label) + " 1 AB ";
         }},
        {"an unexpected MI without data",
         [&](ScriptedPhone& p) { p.send(control_block(0x45)).expect({torv::kAck}); },
         torv::MI_FLASH_SIZE,
         10,
         91,
         {},
         [] { return message<Msg::control_block_mi_invalid>(0x45); }},
        {"an error block",
         [&](ScriptedPhone& p) {
             p.send(control_block(torv::MI_ERROR, {0x11})).expect({torv::kAck});
             p.expect(abort_block).send({torv::kAck});
         },
         torv::MI_FLASH_SIZE,
         10,
         1017,
         {},
         [] {
             return std::string(message_text(Msg::phone_error_title)) +
                    message_text(Msg::phone_ram_ff_error);
         }},
        {"an error block with information bytes",
         [&](ScriptedPhone& p) {
             p.send(control_block(torv::MI_ERROR, {0x70, 0x05, 0x01, 0x02, 0x03}))
                 .expect({torv::kAck});
             p.expect(abort_block).send({torv::kAck});
         },
         torv::MI_FLASH_SIZE,
         10,
         1112,
         {},
         [] {
             return message_text(Msg::phone_error_title) +
                    message<Msg::phone_byte_program_error>(5, 1, 2, 3);
         }},
        {"check-sum error 86h: no abort",
         [&](ScriptedPhone& p) {
             p.send(control_block(torv::MI_ERROR, {0x86})).expect({torv::kAck});
         },
         torv::MI_FLASH_SIZE,
         10,
         1134,
         {},
         [] {
             return std::string(message_text(Msg::phone_error_title)) +
                    message_text(Msg::phone_checksum_error);
         }},
        {"an error block while no answer is expected",
         [&](ScriptedPhone& p) {
             p.send(control_block(torv::MI_ERROR, {0x14})).expect({torv::kAck});
             p.expect(abort_block).send({torv::kAck});
         },
         torv::MI_NO_ANSWER,
         10,
         1020,
         {},
         [] {
             return std::string(message_text(Msg::phone_error_title)) +
                    message_text(Msg::phone_ram_error);
         }},
        {"length byte 0, ten times",
         [&](ScriptedPhone& p) {
             times(10, [&] { p.send({0xFF, 0xFF, 0xFF, 0x00, 0x22}).expect({torv::kNak}); });
         },
         torv::MI_FLASH_SIZE,
         10,
         90,
         {},
         [] { return message<Msg::control_block_receive_error>(0x22, 0xFF); }},
        {"N = 67, ten times",
         [&](ScriptedPhone& p) {
             times(10, [&] { p.send({0xFF, 0xFF, 0xFF, 0x44, 0x22}).expect({torv::kNak}); });
         },
         torv::MI_FLASH_SIZE,
         10,
         90,
         {},
         [] { return message<Msg::control_block_receive_error>(0x22, 0x43); }},
        {"no lead bytes, ten times",
         [&](ScriptedPhone& p) { times(10, [&] {
                                     p.send({0xFF, 0x00}).expect({torv::kNak});
                                 }); },
         torv::MI_FLASH_SIZE,
         10,
         90,
         {},
         none},
        {"a bad check byte, then the block again",
         [&](ScriptedPhone& p) {
             Bytes bad = flash_size;
             bad.back() ^= 0x01;
             p.send(bad).expect({torv::kNak}).send(flash_size).expect({torv::kAck});
         },
         torv::MI_FLASH_SIZE,
         10,
         std::nullopt,
         {},
         none,
         flash_size_answer},
        {"ACKs keep the wait alive",
         [&](ScriptedPhone& p) {
             // 18 s in all, the wait being 10 s.
             times(3, [&] { p.pause_ms(6000).send({torv::kAck}); });
             p.send(flash_size).expect({torv::kAck});
         },
         torv::MI_FLASH_SIZE,
         10,
         std::nullopt,
         {},
         none,
         flash_size_answer},
        {"nothing arrives",
         [&](ScriptedPhone&) {},
         torv::MI_FLASH_SIZE,
         10,
         std::nullopt,
         {0},
         [] { return std::string(message_text(Msg::nothing_else_received)); }},
        {"more than ten invalid bytes",
         [&](ScriptedPhone& p) { times(11, [&] { p.send({0x41}).expect({torv::kNak}); }); },
         torv::MI_FLASH_SIZE,
         10,
         std::nullopt,
         {0},
         [] {
             std::string s;
             for (int i = 0; i < 11; ++i) {
                 s += message<Msg::invalid_character_received>(0x41);
             }
             return s + message_text(Msg::resync_failed);
         }},
        {"ten invalid bytes are still tolerated",
         [&](ScriptedPhone& p) {
             times(10, [&] { p.send({0x41}).expect({torv::kNak}); });
             p.send(flash_size).expect({torv::kAck});
         },
         torv::MI_FLASH_SIZE,
         10,
         std::nullopt,
         {},
         [] {
             std::string s;
             for (int i = 0; i < 10; ++i) {
                 s += message<Msg::invalid_character_received>(0x41);
             }
             return s;
         },
         flash_size_answer},
    };
    const Bytes request = control_block(torv::MI_GIVE_FLASH_SIZE);
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPhone p(pair.b());
        host.remove_peer(&phone);
        host.add_peer(&p);
        align_to_second();
        p.expect(request).send({torv::kAck});
        c.script(p);
        host.clear_console();
        g_failures.clear();
        uint8_t answer[torv::kAnswerBufferSize] = {};
        const auto code = exit_code_of([&] {
            torv::await_answer(kPort, answer, torv::on_phone_error, record_failure, c.expected,
                               torv::send_control_block(kPort, torv::MI_GIVE_FLASH_SIZE, {}),
                               c.wait);
        });
        settle();
        EXPECT_EQ(code, c.exit_code);
        EXPECT_EQ(g_failures, c.failures);
        EXPECT_EQ(out(), c.output());
        EXPECT_TRUE(p.done());
        EXPECT_EQ(p.mismatches(), std::vector<std::string>{});
        EXPECT_EQ(p.unexpected(), Bytes{});
        if (!c.answer.empty()) {
            EXPECT_EQ(Bytes(answer, answer + c.answer.size()), c.answer);
        }
        host.remove_peer(&p);
        host.add_peer(&phone);
        // A run that ended left the port as the reporter leaves it.
        if (!torv::uart_is_open(kPort)) {
            torv::uart_open(kPort, kDivisor57600, torv::kFraming8E1, 0);
        }
    }
}

TEST_F(ProtocolTest, PhoneErrorCodeZeroIsAnUnknownError) {
    phone.expect(control_block(torv::MI_ABORT)).send({torv::kAck});
    uint8_t answer[torv::kAnswerBufferSize] = {torv::MI_ERROR, 1, 0x00};
    const auto code = exit_code_of([&] { torv::on_phone_error(kPort, answer); });
    EXPECT_EQ(code, 999);
    const std::string texts =
        message_text(Msg::phone_error_title) + message<Msg::phone_error_unknown>(0);
    EXPECT_EQ(out().substr(0, texts.size()), texts);
    EXPECT_NE(out().find("!!! exitcode 999 !!!"), std::string::npos);
    EXPECT_EQ(out().find(message_text(Msg::unknown_error_terminated)),
              std::string::npos);  // kind 2: not without extended
}

TEST_F(ProtocolTest, BlocksTheNoAnswerStepDoesNotWaitForAreDroppedUnacknowledged) {
    const Bytes request = control_block(torv::MI_SET_TIMING_A, {0xC8});
    phone.expect(Bytes(request.begin(), request.begin() + 2))
        .send(control_block(torv::MI_FLASH_SIZE, {0x01}))
        .drain_ms(100);
    uint8_t answer[torv::kAnswerBufferSize] = {};
    const uint8_t timing[] = {0xC8};
    torv::await_answer(kPort, answer, torv::on_phone_error, record_failure, torv::MI_NO_ANSWER,
                       torv::send_control_block(kPort, torv::MI_SET_TIMING_A, timing), 0);
    // Longer than the 100 ms of the phone's drain step, so that the script can reach its end
    // before it is checked.
    torv::delay_ms(150);
    expect_script_played();
    // The block was read into the buffer even though it was not the awaited one, so a filled
    // buffer alone does not mean that an answer was accepted.
    EXPECT_EQ(answer[0], torv::MI_FLASH_SIZE);
    EXPECT_EQ(g_failures, std::vector<int>{});
    EXPECT_EQ(out(), "");
}

// When the send has failed, await_answer does not wait for an answer but passes the send result to
// the handler, which can so tell a refusal from a wait that failed with 0.
TEST_F(ProtocolTest, SendFailuresReachTheFailureHandlerUnchanged) {
    const Bytes request = control_block(torv::MI_GIVE_FLASH_SIZE);
    for (int i = 0; i < 10; ++i) {
        phone.expect(request).send({torv::kNak});
    }
    uint8_t answer[torv::kAnswerBufferSize] = {};
    torv::await_answer(kPort, answer, torv::on_phone_error, record_failure, torv::MI_FLASH_SIZE,
                       torv::send_control_block(kPort, torv::MI_GIVE_FLASH_SIZE, {}), 3);
    expect_script_played();
    EXPECT_EQ(g_failures, std::vector<int>{torv::kSendRefused});
}

TEST_F(ProtocolTest, AnswerDataBeyondASmallBufferIsCheckedButNotStored) {
    const Bytes block = control_block(torv::MI_SPLIT_ID, Bytes(10, 0x5A));
    phone.send(block).expect({torv::kAck});
    std::vector<uint8_t> storage(12, 0xEE);
    // The span covers 8 of the 12 bytes; the four behind it keep EEh and reveal a write past the
    // end.
    const std::span<uint8_t> answer(storage.data(), 8);
    torv::await_answer(kPort, answer, torv::on_phone_error, record_failure, torv::MI_SPLIT_ID,
                       torv::kSendAcked, 3);
    settle();
    expect_script_played();
    // MI and count take two places, which leaves room for six of the ten data bytes. The count
    // stays 10, so a caller with a small buffer must limit its reads by the buffer's size as well.
    // The ACK shows that the check byte was still computed over the full block.
    EXPECT_EQ(storage,
              (Bytes{0xC9, 10, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0xEE, 0xEE, 0xEE, 0xEE}));
}

// ---- The trace.

TEST_F(ProtocolTest, TheTraceShowsTheExchangeAndTheLinkCountersAtTheEnd) {
    std::string tmp = (std::filesystem::temp_directory_path() / "torv-link-XXXXXX").string();
    // mkdtemp writes the final name into the string itself, which is why it gets the writable
    // data.
    ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
    host.set_env("TMP", tmp);
    std::string path;
    // path goes in empty and comes back as the name of the trace file, which is read further down.
    ASSERT_EQ(torv::trace_file_open(path, platform::own_path(), torv::kTraceToFile), 1);
    torv::set_trace_filter(0xFF, 3);
    // Tells the reporter which port to close at the end; the last trace entry and the check of the
    // closed port depend on it.
    torv::set_exit_port(kPort);

    const Bytes request = control_block(torv::MI_GIVE_FLASH_SIZE);
    phone.expect(request)
        .send({torv::kNak})
        .expect(request)
        .send({torv::kAck})
        .send(control_block(torv::MI_FLASH_SIZE, {0x00, 0x00, 0x20, 0x00}))
        .expect({torv::kAck});
    uint8_t answer[torv::kAnswerBufferSize] = {};
    const auto code = exit_code_of([&] {
        torv::await_answer(kPort, answer, torv::on_phone_error, record_failure, torv::MI_FLASH_SIZE,
                           torv::send_control_block(kPort, torv::MI_GIVE_FLASH_SIZE, {}), 10);
        // Ends the run as the program does, which adds the closing entries to the trace. The file
        // is read after this point.
        torv::report_exit("pcboot\\torv_c", torv::kNormalEnd, 0, nullptr);
    });
    EXPECT_EQ(code, 0);
    expect_script_played();
    EXPECT_EQ(torv::uart_is_open(kPort), 0) << "the reporter closes the phone's port";

    std::ifstream in(path, std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove_all(tmp);
    const torv::TraceDecoding d = torv::decode_trace(file, torv::TraceSource::File);
    ASSERT_TRUE(d.ok());
    std::vector<int> ids;
    for (const auto& e : d.entries) {
        ids.push_back(e.id);
    }
    // Control block out (raw), sent, NAK, sent again, ACK; the wait, the answer block and its
    // data (raw), the ACK byte; then the reporter: exit code, link counters, port closed.
    EXPECT_EQ(ids, (std::vector<int>{541, 526, 522, 526, 520, 262, 515, 516, 537, 269, 525, 265}));
    ASSERT_EQ(d.entries.size(), 12u);
    // The raw entry starts at the length byte, without the lead bytes, while the next one shows
    // the first four bytes of the framed block.
    EXPECT_EQ(d.entries[0].payload, (Bytes{0x01, 0x21}));
    EXPECT_EQ(d.entries[1].payload, (Bytes{0xFF, 0xFF, 0xFF, 0x01}));
    // Two 16-bit values, low byte first: 4 data bytes and MI 22h. The ACK below is widened to 16
    // bits in the same way.
    EXPECT_EQ(d.entries[6].payload, (Bytes{4, 0, 0x22, 0}));
    EXPECT_EQ(d.entries[7].payload, (Bytes{0x00, 0x00, 0x20, 0x00}));
    EXPECT_EQ(d.entries[8].payload, (Bytes{torv::kAck, 0}));
    EXPECT_EQ(d.entries[10].payload, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));  // one NAK, no noise
}

// ---- Progress lines of the mobile software.

TEST_F(ProtocolTest, ProgressLines) {
    struct Case {
        bool compression;
        uint16_t ratio;
        std::function<std::string(uint32_t kb, uint32_t percent)> line;
    };
    const Case cases[] = {
        {false, 0,
         [](uint32_t kb, uint32_t pc) { return message<Msg::transmission_progress>(kb, pc); }},
        {true, 50,
         [](uint32_t kb, uint32_t pc) {
             return message<Msg::transmission_progress_compressed>(kb, kb * 2, pc);
         }},
        // A header without a ratio: no estimate beyond the bytes sent.
        {true, 0,
         [](uint32_t kb, uint32_t pc) {
             return message<Msg::transmission_progress_compressed>(kb, kb, pc);
         }},
    };
    for (const Case& c : cases) {
        for (const bool console : {true, false}) {
            torv::reset_protocol();
            torv::reset_messages();
            host.set_console_terminal(console);
            ScriptedPhone p(pair.b());
            host.remove_peer(&phone);
            host.add_peer(&p);
            std::vector<Bytes> blocks;
            for (uint32_t i = 0; i < 64; ++i) {
                blocks.push_back(data_block(0x200000 + i * 64, static_cast<uint8_t>(i)));
                p.expect(blocks.back()).send({torv::kAck});
            }
            const Bytes all = concat(blocks);
            host.clear_console();
            torv::set_compression_display(c.compression, c.ratio);
            torv::set_transfer_mode(torv::kTransferMobileSoftware);
            // Two chunks of one transfer of 64 blocks; the counter runs on over both.
            EXPECT_EQ(torv::daten_senden(kPort, all.data(), 40 * 69, 64, torv::kOutputProgress), 0);
            EXPECT_EQ(
                torv::daten_senden(kPort, all.data() + 40 * 69, 24 * 69, 64, torv::kOutputProgress),
                0);
            torv::set_transfer_mode(torv::kTransferControl);
            if (console) {
                // Each line begins with a carriage return and overwrites the one before.
                EXPECT_EQ(out(), c.line(1, 46) + c.line(2, 62) + c.line(3, 93) + c.line(4, 100));
            } else {
                // To a file or a pipe: whole lines, the first of each tenth of the transfer.
                auto whole = [](const std::string& line) { return line.substr(1) + "\n"; };
                EXPECT_EQ(out(), whole(c.line(1, 46)) + whole(c.line(2, 62)) +
                                     whole(c.line(3, 93)) + whole(c.line(4, 100)));
            }
            EXPECT_TRUE(p.done());
            host.remove_peer(&p);
            host.add_peer(&phone);
        }
    }
}

TEST_F(ProtocolTest, OutputModeOnePrintsOneDot) {
    const Bytes block = data_block(0x200000, 0x00);
    phone.expect(block).send({torv::kAck}).expect(block).send({torv::kAck});
    const Bytes all = concat({block, block});
    // Both blocks go out although the block count is 0, so the 138 bytes decide how much is sent;
    // the dot stands for the call and not for a block.
    EXPECT_EQ(torv::daten_senden(kPort, all.data(), 138, 0, torv::kOutputDot), 0);
    expect_script_played();
    EXPECT_EQ(out(), ".");
}

TEST_F(ProtocolTest, ABlockRunningPastTheDataIsNotSent) {
    const Bytes block = data_block(0x200000, 0x00);
    settle();
    EXPECT_EQ(torv::daten_senden(kPort, block.data(), 60, 1, torv::kOutputQuiet), 4);
    EXPECT_EQ(out(), message<Msg::send_internal_error>(4));
    EXPECT_TRUE(phone.received().empty());
}

// ---- The EMV test: status frames on the trace port COM2.

class EmvTest : public ProtocolTest {
protected:
    EmvTest() {
        // COM2 joins the machine: the UARTs are made afresh, so COM1 is opened again.
        torv::uart_close(kPort);
        (void)trace_line.b().configure(k57600_8N1);
        host.set_serial_line(2, &trace_line.a());
        machine.install_serial_ports();
        torv::uart_open(kPort, kDivisor57600, torv::kFraming8E1, 0);
        host.add_peer(&trace_port);
        // TRACEMODUS = SERIAL on COM2 at 57600 baud, EMVTEST = YES.
        EXPECT_EQ(torv::trace_serial_init(torv::uart_trace_port(), 1, torv::kTraceSerial, 0, 1), 1);
        EXPECT_EQ(torv::emv_active(), 1);
    }
    ~EmvTest() override {
        host.remove_peer(&trace_port);
        if (torv::uart_is_open(1) != 0) {
            torv::uart_close(1);
        }
        host.set_serial_line(2, nullptr);
        machine.install_serial_ports();
    }

    // What arrived on the trace port, as EMV status frames (sent, repeated).
    std::vector<std::pair<int, int>> status_frames() {
        std::vector<std::pair<int, int>> frames;
        const auto& rx = trace_port.received();
        // The loop takes complete frames of seven bytes and stops before a partial one, which the
        // size check after the loop then reports.
        for (std::size_t i = 0; i + 7 <= rx.size(); i += 7) {
            EXPECT_EQ(rx[i].byte, 6);
            EXPECT_EQ(rx[i + 1].byte, 0x30);
            uint8_t check = 0;
            for (std::size_t j = i; j < i + 6; ++j) {
                check ^= rx[j].byte;
            }
            EXPECT_EQ(rx[i + 6].byte, check);
            // Both counts are 16 bits, low byte first. Frame 06 30 00 02 02 00 36 means 512 sent
            // and 2 repeated, with 36h as the XOR of the six bytes before it.
            frames.emplace_back(rx[i + 2].byte | rx[i + 3].byte << 8,
                                rx[i + 4].byte | rx[i + 5].byte << 8);
        }
        EXPECT_EQ(rx.size() % 7, 0u);
        return frames;
    }

    platform::SimLinePair trace_line{host};
    ScriptedPhone trace_port{trace_line.b()};
};

// In the EMV test a refused block is not repeated. The script lists each block once, so a repeat
// would arrive where the next block is expected and show as a mismatch.
TEST_F(EmvTest, RefusedBlocksAreSkippedAndReported) {
    constexpr uint32_t kBlocks = 1100;
    std::vector<Bytes> blocks;
    for (uint32_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(data_block(0x200000 + i * 64, static_cast<uint8_t>(i)));
        // Blocks 100 and 512 are disturbed: one refusal each, then the next block comes.
        phone.expect(blocks.back()).send({i == 99 || i == 511 ? torv::kNak : torv::kAck});
    }
    const Bytes all = concat(blocks);
    torv::set_transfer_mode(torv::kTransferMobileSoftware);
    EXPECT_EQ(torv::daten_senden(kPort, all.data(), static_cast<uint32_t>(all.size()), kBlocks,
                                 torv::kOutputQuiet),
              0);
    torv::set_transfer_mode(torv::kTransferControl);
    settle();
    expect_script_played();
    // A frame follows every 512 blocks and one more closes the transfer at 1100. The counts are
    // running totals: block 512 is itself refused and already included in the first frame, and the
    // later frames stay at 2.
    EXPECT_EQ(status_frames(), (std::vector<std::pair<int, int>>{{512, 2}, {1024, 2}, {1100, 2}}));
    EXPECT_EQ(torv::link_nak_count(), 2u);
}

// The EMV test is active here too, but the transfer mode is still the one for control blocks, so
// the usual ten attempts apply and no status frame is sent.
TEST_F(EmvTest, OnlyTheMobileSoftwareIsSkipped) {
    const Bytes request = control_block(torv::MI_GIVE_FLASH_SIZE);
    for (int i = 0; i < 10; ++i) {
        phone.expect(request).send({torv::kNak});
    }
    EXPECT_EQ(torv::send_control_block(kPort, torv::MI_GIVE_FLASH_SIZE, {}), torv::kSendRefused);
    expect_script_played();
    EXPECT_TRUE(status_frames().empty());
}

// ---- The protocol's pace: 1,000 blocks of 69 bytes, each acknowledged at once.

TEST_F(ProtocolTest, ThousandBlocksAtTheLineRate) {
    constexpr uint32_t kBlocks = 1000;
    std::vector<Bytes> blocks;
    for (uint32_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(data_block(0x200000 + i * 64, static_cast<uint8_t>(i)));
        phone.expect(blocks.back()).send({torv::kAck});
    }
    const Bytes all = concat(blocks);
    const double start = now_ms();
    torv::set_transfer_mode(torv::kTransferMobileSoftware);
    EXPECT_EQ(torv::daten_senden(kPort, all.data(), static_cast<uint32_t>(all.size()), kBlocks,
                                 torv::kOutputQuiet),
              0);
    torv::set_transfer_mode(torv::kTransferControl);
    const double elapsed = now_ms() - start;
    expect_script_played();
    // At the line rate alone each block costs its 69 bytes and the ACK, 11 bits each.
    const double byte_ms = k57600_8E1.byte_time_ns() / 1e6;
    // 69,000 bytes to the phone and 1,000 ACKs back make 70,000 bytes of 11 bits, about 13,368 ms.
    // The two directions are added because an ACK follows its block and does not overlap it.
    const std::size_t line_bytes = all.size() + kBlocks;
    // The pace is printed for comparison and not asserted; what the test checks is that the blocks
    // arrive complete and in order.
    std::printf(
        "1000 blocks of 69 bytes at 57600 baud 8E1: %zu bytes on the line (%zu to the "
        "phone, %u ACKs), %.1f ms virtual; line-rate limit %.1f ms\n",
        line_bytes, all.size(), kBlocks, elapsed, static_cast<double>(line_bytes) * byte_ms);
}

}  // namespace
