// The power-on handshakes against a phone scripted from the wire format, on a simulated cable in
// virtual time: what goes over the line, in which framing, and when.

#include "service/power_on.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "data/phone_code.h"
#include "platform/host/sim_line.h"
#include "service/kdl.h"
#include "service/kdl_port.h"
#include "support/sim_pc.h"

namespace {

using platform::LineConfig;
using platform::Parity;
using Bytes = std::vector<uint8_t>;

const LineConfig k57600N{57600, 8, Parity::None, 1};
const LineConfig k57600E{57600, 8, Parity::Even, 1};
const LineConfig k19200E{19200, 8, Parity::Even, 1};

// The phone's end of the cable, listening in one framing: it notes the PC's DTR edges, the PC's
// line settings and every byte with its time, and answers what `reply` says.
class HandshakePhone final : public platform::SimPeer {
public:
    struct Rx {
        double at_ms;
        uint8_t byte;
        bool clean;
    };
    // What to send for a received byte, and after how many milliseconds.
    struct Answer {
        Bytes bytes;
        double after_ms = 0;
    };
    using Reply = std::function<Answer(const Rx& got, const std::vector<Rx>& before)>;

    HandshakePhone(platform::SimLinePair& cable, const LineConfig& listen) : m_cable(cable) {
        m_cable.b().configure(listen);
    }
    void answer(Reply reply) { m_reply = std::move(reply); }

    void run(uint64_t now_ns) override {
        const double now = static_cast<double>(now_ns) / 1e6;
        if (const bool dtr = m_cable.a().dtr(); dtr != m_dtr) {
            m_dtr = dtr;
            (dtr ? rises : falls).push_back(now);
        }
        if (const LineConfig c = m_cable.a().config(); !(c == m_config)) {
            m_config = c;
            pc_lines.push_back({now, c});
        }
        while (const auto b = m_cable.b().receive_frame()) {
            const Rx rx{now, b->value, !b->parity_error && !b->framing_error};
            if (m_reply) {
                Answer a = m_reply(rx, received);
                for (const uint8_t byte : a.bytes) {
                    m_out.push_back({now + a.after_ms, byte});
                }
            }
            received.push_back(rx);
        }
        while (!m_out.empty() && m_out.front().first <= now && m_cable.b().tx_idle()) {
            m_cable.b().transmit(m_out.front().second);
            m_out.pop_front();
        }
    }

    // The arrival times of the knocks: the run of this byte that the PC began with.
    [[nodiscard]] std::vector<double> knocks(uint8_t byte) const {
        std::vector<double> t;
        for (const Rx& r : received) {
            if (r.byte != byte) {
                break;
            }
            t.push_back(r.at_ms);
        }
        return t;
    }
    [[nodiscard]] bool all_clean() const {
        for (const Rx& r : received) {
            if (!r.clean) {
                return false;
            }
        }
        return true;
    }
    [[nodiscard]] Bytes bytes() const {
        Bytes out;
        for (const Rx& r : received) {
            out.push_back(r.byte);
        }
        return out;
    }

    std::vector<double> rises;
    std::vector<double> falls;
    std::vector<std::pair<double, LineConfig>> pc_lines;
    std::vector<Rx> received;

private:
    platform::SimLinePair& m_cable;
    Reply m_reply;
    bool m_dtr = false;
    LineConfig m_config{};
    std::deque<std::pair<double, uint8_t>> m_out;
};

using torv::test::framed_block;

// A time on the line made of `delays` waits of the PC: never shorter than they add up to, and
// longer only by what the virtual PC's timer reads cost (under 0.4 ms a wait).
void expect_waits(double measured, double nominal, int delays) {
    EXPECT_GE(measured, nominal - 0.05);
    EXPECT_LE(measured, nominal + 0.4 * delays);
}

class PowerOnTest : public torv::test::SimPcTest {
protected:
    PowerOnTest() : cable(attach_com(1)) {}
    ~PowerOnTest() override {
        (void)torv::kdl_close(0);
        host.remove_peer(phone.get());
    }

    HandshakePhone& put_phone(const LineConfig& listen) {
        phone = std::make_unique<HandshakePhone>(cable, listen);
        host.add_peer(phone.get());
        EXPECT_EQ(torv::kdl_open(0, torv::kBaudIndex57600, 1024), 1);
        return *phone;
    }

    // The PC's port as the connection had it: 57600 8N1, DTR off.
    void expect_port_restored() {
        EXPECT_EQ(cable.a().config(), k57600N);
        EXPECT_FALSE(cable.a().dtr());
    }

    platform::SimLinePair& cable;
    std::unique_ptr<HandshakePhone> phone;
};

// A 19200-baud byte with parity takes 0.57 ms on the line.
constexpr double kByte19200Ms = 11 * 1000.0 / 19200;
// The port layer gives the line 2 ms after each change of speed or parity; the port is restored
// by two of them, parity first.
constexpr double kSettleMs = 2;

TEST_F(PowerOnTest, IgnitionSwitchOnPromptedAtOnceWaitsTheStartUpTimeThePhoneAsks) {
    struct Case {
        uint16_t startup;
        double wait_ms;
    };
    // FFFFh stands for 128 units of 1.024 ms.
    for (const Case c : {Case{0xFFFF, 131}, Case{1000, 1024}, Case{0, 0}}) {
        SCOPED_TRACE(c.startup);
        HandshakePhone& p = put_phone(k19200E);
        const Bytes block = framed_block(torv::data::IGNITION_BOOT_BLOCK);
        p.answer([&](const HandshakePhone::Rx& got, const auto& before) -> HandshakePhone::Answer {
            if (before.empty() && got.byte == 0x00) {
                return {{0xA5}, 1};
            }
            if (before.size() == block.size()) {  // the knock and the block: started
                return {
                    {static_cast<uint8_t>(c.startup), static_cast<uint8_t>(c.startup >> 8), 0xB6},
                    5};
            }
            return {};
        });
        const double start = now_ms();
        EXPECT_EQ(torv::kdl_switch_on(0), 1);
        const double end = now_ms();

        Bytes expected{0x00};
        expected.insert(expected.end(), block.begin(), block.end());
        EXPECT_EQ(p.bytes(), expected) << "one knock, then the block";
        EXPECT_TRUE(p.all_clean()) << "19200 baud, even parity";
        ASSERT_EQ(p.rises.size(), 1u);
        expect_waits(p.received.front().at_ms - p.rises[0], 213 + kByte19200Ms, 1);
        // Three reads 100 ms apart, 500 ms after B6h, 80 ms, and the port is back at 57600 8N1.
        ASSERT_FALSE(p.pc_lines.empty());
        const auto [restored_at, restored] = p.pc_lines.back();
        EXPECT_EQ(restored, k57600N);
        expect_waits(restored_at - p.received.back().at_ms, 300 + 500 + 80 + kSettleMs, 6);
        expect_waits(end - restored_at, kSettleMs + c.wait_ms, 2);  // the start-up wait
        EXPECT_GT(restored_at, start);
        expect_port_restored();

        (void)torv::kdl_close(0);
        host.remove_peer(phone.get());
    }
}

TEST_F(PowerOnTest, IgnitionSwitchOnWithoutPromptKnocksFourPassesAndIsNotConfirmed) {
    // A phone that does not answer, and one that answers something else than A5h.
    for (const std::optional<uint8_t> answer :
         {std::optional<uint8_t>{}, std::optional<uint8_t>{0x5A}}) {
        SCOPED_TRACE(answer.value_or(0));
        HandshakePhone& p = put_phone(k19200E);
        p.answer([&](const HandshakePhone::Rx&, const auto&) -> HandshakePhone::Answer {
            return answer ? HandshakePhone::Answer{{*answer}, 1} : HandshakePhone::Answer{};
        });
        EXPECT_EQ(torv::kdl_switch_on(0), 0);

        const std::vector<double> knocks = p.knocks(0x00);
        ASSERT_EQ(knocks.size(), 100u) << "4 passes of 25 knocks";
        EXPECT_EQ(p.received.size(), 100u) << "no block";
        // DTR goes on once and stays on; each pass waits its delay before its knocks, each knock
        // is followed by 6 polls of 5 ms.
        ASSERT_EQ(p.rises.size(), 1u);
        expect_waits(knocks[0] - p.rises[0], 213 + kByte19200Ms, 1);
        const double polls = 6 * 5;
        for (const auto& [pass, delay] :
             {std::pair{1, 209}, std::pair{2, 217}, std::pair{3, 213}}) {
            SCOPED_TRACE(pass);
            expect_waits(knocks[25 * pass] - knocks[25 * pass - 1], polls + delay, 7);
        }
        expect_waits(knocks[1] - knocks[0], polls, 6);
        // The three reads after the block time, 80 ms, then the port as it was.
        expect_waits(p.pc_lines.back().first - knocks.back(), polls + 300 + 80 + kSettleMs, 11);
        expect_port_restored();

        (void)torv::kdl_close(0);
        host.remove_peer(phone.get());
    }
}

TEST_F(PowerOnTest, IgnitionSwitchOnWithoutConfirmationAfterTheBlockFails) {
    HandshakePhone& p = put_phone(k19200E);
    p.answer([](const HandshakePhone::Rx& got, const auto& before) -> HandshakePhone::Answer {
        if (before.empty() && got.byte == 0x00) {
            return {{0xA5}, 1};
        }
        if (before.size() == 67) {
            return {{0x10, 0x00, 0x5A}, 5};  // a start-up wait, but no B6h
        }
        return {};
    });
    const double start = now_ms();
    EXPECT_EQ(torv::kdl_switch_on(0), 0);
    EXPECT_EQ(p.received.size(), 1u + 68) << "the knock and the block";
    EXPECT_LT(now_ms() - start, 213 + 5 + 300 + 80 + 60) << "no 500 ms, no start-up wait";
    expect_port_restored();
}

TEST_F(PowerOnTest, EplixWakePulsesTheIgnitionThenKnocksAndSendsTheBlock) {
    HandshakePhone& p = put_phone(k57600E);
    const Bytes block = framed_block(torv::data::EPLIX_BOOT_BLOCK);
    std::size_t knocks = 0;
    p.answer([&](const HandshakePhone::Rx& got, const auto& before) -> HandshakePhone::Answer {
        if (got.byte == 0x55 && before.size() == knocks) {
            ++knocks;
            if (knocks == 3) {
                return {{0xA0}, 1};
            }
        }
        if (before.size() + 1 == knocks + block.size()) {
            return {{0xA5}, 5};  // read by the third poll 2 ms apart
        }
        return {};
    });
    EXPECT_EQ(torv::phone_wake_eplix(0), 1);

    Bytes expected(3 + block.size(), 0x55);
    std::copy(block.begin(), block.end(), expected.begin() + 3);
    EXPECT_EQ(p.bytes(), expected) << "three knocks, then the block";
    EXPECT_TRUE(p.all_clean()) << "57600 baud, even parity";
    ASSERT_EQ(p.rises.size(), 1u);
    ASSERT_EQ(p.falls.size(), 1u);
    expect_waits(p.falls[0] - p.rises[0], 190, 1);  // the ignition pulse
    EXPECT_LT(p.knocks(0x55)[0], p.falls[0] + 1) << "the knocks follow the pulse";
    expect_port_restored();
}

TEST_F(PowerOnTest, EplixWakeSendsTheBlockAfterTwentyUnansweredKnocks) {
    HandshakePhone& p = put_phone(k57600E);
    EXPECT_EQ(torv::phone_wake_eplix(0), 0);
    const std::vector<double> knocks = p.knocks(0x55);
    ASSERT_EQ(knocks.size(), 20u);
    expect_waits(knocks[1] - knocks[0], 11 * 2, 11);  // 11 polls 2 ms apart after each knock
    EXPECT_EQ(p.received.size(), 20u + 82) << "the block all the same";
    expect_port_restored();
}

TEST_F(PowerOnTest, EplixWakePollsOnceAKnockOnceThePhoneHasAnsweredAnything) {
    HandshakePhone& p = put_phone(k57600E);
    std::size_t knocks = 0;
    p.answer([&](const HandshakePhone::Rx& got, const auto&) -> HandshakePhone::Answer {
        if (got.byte != 0x55) {
            return {};
        }
        ++knocks;
        return {{static_cast<uint8_t>(knocks == 5 ? 0xA0 : 0x12)}, 0.5};
    });
    (void)torv::phone_wake_eplix(0);
    const std::vector<double> t = p.knocks(0x55);
    ASSERT_EQ(t.size(), 5u) << "the knocks end at A0h";
    // The first answer is caught within the 11 polls; from then on one poll of 2 ms a knock.
    for (std::size_t i = 2; i < t.size(); ++i) {
        expect_waits(t[i] - t[i - 1], 2, 1);
    }
}

TEST_F(PowerOnTest, EplixWakeConfirmationIsTheLastByteReadBeingA5h) {
    struct Case {
        Bytes after_block;
        int confirmed;
    };
    const Case cases[] = {
        {{}, 0}, {{0x5A}, 0}, {{0x5A, 0xA5}, 1},  // something else first, then the confirmation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after_block.size());
        HandshakePhone& p = put_phone(k57600E);
        p.answer([&](const HandshakePhone::Rx& got, const auto& before) -> HandshakePhone::Answer {
            if (got.byte == 0x55 && before.empty()) {
                return {{0xA0}, 1};
            }
            if (before.size() + 1 == 1 + 82) {
                HandshakePhone::Answer a{{}, 3};
                for (const uint8_t b : c.after_block) {
                    a.bytes.push_back(b);
                }
                return a;
            }
            return {};
        });
        EXPECT_EQ(torv::phone_wake_eplix(0), c.confirmed);
        expect_port_restored();
        (void)torv::kdl_close(0);
        host.remove_peer(phone.get());
    }
}

TEST_F(PowerOnTest, APortTheLayerRefusesEndsBothAtOnce) {
    // COM2 has no connection: the port layer refuses its speed and its parity.
    const double start = now_ms();
    EXPECT_EQ(torv::kdl_switch_on(1), 0);
    EXPECT_EQ(torv::phone_wake_eplix(1), 0);
    EXPECT_LT(now_ms() - start, 1);
}

TEST(StartupWait, CountsUnitsOf1024MicrosecondsCutToWholeMilliseconds) {
    EXPECT_EQ(torv::startup_wait_ms(0xFFFF), 131u);
    EXPECT_EQ(torv::startup_wait_ms(1000), 1024u);
    EXPECT_EQ(torv::startup_wait_ms(0xFFFE), 67106u);
    EXPECT_EQ(torv::startup_wait_ms(1), 1u);
}

}  // namespace
