// Whole runs of torv in-process on the simulated host.

#include <gtest/gtest.h>

#include "support/run_fixture.h"

namespace {

using RunTest = torv::test::RunTest;

TEST_F(RunTest, BannerFirstAndANormalEnd) {
    put_ini("COM = 1\nSWITCH_ON = NO\n");
    put_demo_xbi();
    EXPECT_EQ(run_torv({"demo.xbi"}), 0);
    EXPECT_EQ(out().rfind("HALVREN AG  TORV  Software Update Program V1.94 ", 0), 0u) << out();
}

}  // namespace
