// The E-Plix boot step: the port handed from the update link to the service link and back, at
// the rate the boot reached, against the simulated phone in virtual time.

#include "boot/eplix_step.h"

#include <gtest/gtest.h>

#include <string>

#include "link/uart.h"
#include "platform/pc.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "support/sim_phone_pc.h"

namespace {

constexpr int kPort = 0;
constexpr uint8_t kBootDivisor = 2;  // 57600

struct StepCase {
    const char* name;
    const char* options;
    int plus;
    bool fast_card;
    uint8_t update_divisor;  // as the run chose it
    int special_card;
    int result;
    uint8_t divisor_after;
    int special_after;
    int32_t baudrate_after;
    uint32_t line_baud;  // the update link's line afterwards
    bool switch_failed;
};

class BootEplixStep : public torv::test::SimPhonePcTest,
                      public testing::WithParamInterface<StepCase> {};

TEST_P(BootEplixStep, ReopensTheUpdateLinkAtTheRateReached) {
    const StepCase& c = GetParam();
    torv::set_language(1);
    platform::set_fast_card(c.fast_card);
    attach_phone(c.options);
    // The run has the port open at the boot rate, 8E1.
    torv::uart_open(kPort, kBootDivisor, torv::kFraming8E1, 0);

    uint8_t divisor = c.update_divisor;
    int special = c.special_card;
    int32_t baudrate = 0;
    EXPECT_EQ(torv::boot_eplix(kPort, divisor, kBootDivisor, torv::kFraming8N1, special, baudrate,
                               c.plus),
              c.result)
        << record();
    EXPECT_EQ(divisor, c.divisor_after);
    EXPECT_EQ(special, c.special_after);
    EXPECT_EQ(baudrate, c.baudrate_after);
    EXPECT_EQ(torv::uart_is_open(kPort), 1);
    EXPECT_EQ(pc_line(), (platform::LineConfig{c.line_baud, 8, platform::Parity::None, 1}));
    const std::string switch_failed =
        torv::message<torv::Msg::rate_switch_failed>(c.baudrate_after / 1000.0);
    EXPECT_EQ(out().find(switch_failed) != std::string::npos, c.switch_failed) << out();
    if (c.result == 0) {
        // The loader waits at the rate reached for the go-ahead.
        EXPECT_EQ(phone().stage(), sim::Stage::Loader);
        EXPECT_EQ(phone().line().baud, c.line_baud);
    }
    torv::uart_close(kPort);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, BootEplixStep,
    testing::Values(
        StepCase{"switched_to_115200", "family=3", 0, false, 1, 0, 0, 1, 0, 115200, 115200, false},
        StepCase{"switched_to_200000", "family=4", 0, true, 2, 1, 0, 2, 1, 200000, 203000, false},
        StepCase{"plus_switched_to_400000", "family=5", 1, true, 1, 1, 0, 1, 1, 400000, 406000,
                 false},
        // The switch refused: the update goes on at 57600, and says so.
        StepCase{"refused", "family=3,rate_switch=no", 0, false, 1, 0, 0, 2, 0, 57600, 57600, true},
        StepCase{"no_switch_asked", "family=3", 0, false, 2, 0, 0, 2, 0, 57600, 57600, false},
        // A rate without a switch block (38400): the boot stays at 57600.
        StepCase{"no_switch_block", "family=4", 0, false, 3, 0, 0, 2, 0, 57600, 57600, true},
        StepCase{"failed", "family=3,silent=sync", 0, false, 1, 0, 1, 2, 0, 57600, 57600, false}),
    [](const auto& info) { return std::string(info.param.name); });

class FailBootEplix : public torv::test::SimPcTest {};

TEST_F(FailBootEplix, ConnectErrorAndNeverExitCodeZero) {
    torv::set_language(1);
    EXPECT_EQ(exit_code_of([] { torv::fail_boot_eplix(1); }), 1);
    EXPECT_NE(out().find(torv::message_text(torv::Msg::eplix_connect_error)), std::string::npos)
        << out();
    EXPECT_EQ(exit_code_of([] { torv::fail_boot_eplix(0); }), 1);
}

}  // namespace
