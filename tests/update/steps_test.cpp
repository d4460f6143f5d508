// The steps of the update that belong to no narrower module: the update software and its end
// block, the map information, the timings, the software-information and split-identifier checks.

#include "update/steps.h"

#include <gtest/gtest.h>

#include <cstring>

#include "update/update_fixture.h"

namespace {

using torv::test::Bytes;

class StepsTest : public torv::test::UpdateStepTest {};

TEST_F(StepsTest, TheUpdateSoftwareGoesOutAndItsEndBlockStartsIt) {
    start_update_software();
    EXPECT_EQ(log().tsw_records, 2u);
    EXPECT_TRUE(printed(torv::get_message(15)));
}

}  // namespace
