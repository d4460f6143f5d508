#include "service/phone_checks.h"

#include <gtest/gtest.h>

namespace {

TEST(SwDateOlder, YearsByCenturyThenMonthThenDay) {
    const struct {
        const char* a;
        const char* b;
        int older;
    } cases[] = {
        {"01.01.99", "01.01.00", 1},  // 1999 before 2000
        {"31.12.89", "01.01.90", 0},  // 89 is 2089, 90 is 1990
        {"01.01.90", "01.01.89", 1},
        {"31.01.01", "01.02.01", 1},  // the month decides before the day
        {"01.02.01", "31.01.01", 0},
        {"09.03.01", "10.03.01", 1},
        {"10.03.01", "10.03.01", 0},  // the same day is not older
        {"10-03-01", "10.03.01", 0},  // the separators are not looked at
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torv::sw_date_older(c.a, c.b), c.older) << c.a << " " << c.b;
    }
}

TEST(ProjectNamesEquivalent, EqualNamesAndTheRowsInTheirDirection) {
    const struct {
        const char* phone;
        const char* file;
        int equivalent;
    } cases[] = {
        {"S25", "S25", 1},       {"S25", "S25 ", 0},       // compared as text, blanks included
        {"ORCA", "ORCA_B", 1},                             // a pair in both orders
        {"ORCA_B", "ORCA", 1},   {"HERON", "HERON_X", 1},  // a pair in one order only
        {"HERON_X", "HERON", 0}, {"ORCA", "KESTREL", 0},  {"orca", "ORCA_B", 0},  // case counts
    };
    for (const auto& c : cases) {
        EXPECT_EQ(torv::project_names_equivalent(c.phone, c.file), c.equivalent)
            << c.phone << " / " << c.file;
    }
}

}  // namespace
