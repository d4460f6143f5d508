#include "update/state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StateName, NamesEachStateAndTheIllegalOneOutsideTheTable) {
    const struct {
        int n;
        std::string name;
    } cases[] = {
        {0, "Illegaler Status!"},
        {1, "Anbooten Plix/HiPlix"},
        {7, "bei OS != DOS Kommunik.timings anpassen"},
        {13, "Flash loeschen ... "},  // the trailing blank is part of the name
        {20, "Compression checken"},
        {21, "Illegaler Status!"},
        {-1, "Illegaler Status!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torv::state_name(c.n), c.name) << c.n;
    }
}

}  // namespace
