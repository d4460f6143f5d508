// The banner, byte for byte, with and without the ANSI driver.

#include "driver/screen.h"

#include <gtest/gtest.h>

#include <regex>

#include "runtime/messages.h"
#include "support/sim_pc.h"

namespace {

class BannerTest : public torv::test::SimPcTest {};

TEST_F(BannerTest, PlainWithoutTheAnsiDriver) {
    torv::print_banner(1, 94, "\033[33;1m", "");
    const std::string stamp =
        std::string(" ") + torv::build_date() + " , " + torv::build_time() + " \n";
    EXPECT_EQ(out(), "HALVREN AG  TORV  Software Update Program V1.94 " + stamp);
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex(" [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} , [0-2][0-9]:[0-5][0-9] \n")));
}

TEST_F(BannerTest, ColouredWithIt) {
    host.set_ansi(true);
    torv::detect_ansi();
    torv::print_banner(1, 94, "\033[33;1m", "beta");
    const std::string stamp =
        std::string(" ") + torv::build_date() + " , " + torv::build_time() + " \n";
    EXPECT_EQ(out(),
              "\033[36;1mHALVREN AG  \033[0m\033[33;1mTORV  \033[0mSoftware Update Program "
              "\033[33;1mV1.94 beta\033[0m" +
                  stamp);
}

}  // namespace
