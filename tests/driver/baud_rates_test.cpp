// The boot and update divisors by boot family, fast card, TORV.INI rate and host.

#include "driver/baud_rates.h"

#include <gtest/gtest.h>

#include <optional>

#include "config/settings.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "support/sim_pc.h"

namespace {

// Runs choose_baud_rates over a table of families, card and rate settings and hosts, and checks
// both what it returns and what it does to the settings. The function reports the card and the two
// divisors in its result, but writes the rate and the doubling flag back into the Settings object
// passed in. Each row therefore starts from a new object and a cleared console.
class BaudRatesTest : public torv::test::SimPcTest {
protected:
    BaudRatesTest() { torv::set_language(1); }
};

TEST_F(BaudRatesTest, DivisorsByFamilyCardRateAndHost) {
    struct Case {
        int family;
        int fast_boot;
        int32_t baudrate;
        int double_rate;
        int host;
        int ignore_win;
        // expected
        int card;
        int boot;
        int update;
        int32_t baud_after;
        int double_after;
        std::optional<torv::Msg> message;  // the baud rate from the settings ignored
    };
    constexpr auto kV4 = torv::Msg::v4_ini_baudrate_ignored;
    constexpr auto kEplix = torv::Msg::eplix_ini_baudrate_ignored;
    const Case cases[] = {
        {1, 0, 0, 0, 1, 0, 0, 4, 1, 115000, 0, {}},
        {2, 0, 57600, 1, 1, 0, 0, 4, 1, 115000, 0, kV4},
        {1, 1, 0, 0, 1, 0, 1, 4, 2, 203000, 1, {}},
        {3, 0, 0, 1, 1, 0, 0, 2, 1, 115200, 1, {}},
        {5, 0, 19200, 0, 1, 0, 0, 2, 1, 115200, 0, kEplix},
        {4, 1, 0, 0, 5, 0, 1, 2, 2, 203000, 0, {}},
        {0, 0, 0, 0, 1, 0, 0, 4, 2, 57600, 1, {}},
        {0, 0, 57600, 0, 1, 0, 0, 2, 2, 57600, 0, {}},
        {0, 0, 57600, 1, 1, 0, 0, 4, 2, 57600, 1, {}},
        {0, 0, 115200, 0, 1, 0, 0, 1, 1, 115200, 0, {}},
        {6, 0, 0, 0, 1, 0, 0, 4, 2, 57600, 1, {}},
        {0, 1, 0, 0, 1, 0, 1, 4, 2, 203000, 1, {}},
        {0, 1, 0, 0, 5, 0, 1, 4, 4, 101500, 0, {}},
        {0, 1, 0, 0, 5, 1, 1, 4, 2, 203000, 1, {}},
        {0, 1, 203000, 0, 1, 0, 1, 2, 2, 203000, 0, {}},
    };
    for (const Case& c : cases) {
        host.clear_console();
        torv::Settings s;
        s.fast_boot = static_cast<int16_t>(c.fast_boot);
        s.baudrate = c.baudrate;
        s.double_rate = static_cast<int16_t>(c.double_rate);
        s.ignore_win = static_cast<int16_t>(c.ignore_win);
        const auto got = torv::choose_baud_rates(s, c.host, c.family);
        const std::string where = "family " + std::to_string(c.family) + " fast " +
                                  std::to_string(c.fast_boot) + " baud " +
                                  std::to_string(c.baudrate) + " host " + std::to_string(c.host);
        EXPECT_EQ(got.special_card, c.card) << where;
        EXPECT_EQ(got.boot_divisor, c.boot) << where;
        EXPECT_EQ(got.update_divisor, c.update) << where;
        EXPECT_EQ(s.baudrate, c.baud_after) << where;
        EXPECT_EQ(s.double_rate, c.double_after) << where;
        EXPECT_EQ(out(), !c.message ? "" : torv::format(torv::message_text(*c.message), c.baudrate))
            << where;
    }
}

}  // namespace
