#pragma once

#include <cstdint>

#include "platform/host/host.h"

namespace platform {

// Days since 1970-01-01 of a calendar date, and the calendar time of seconds since then
// (proleptic Gregorian, no time zone).
[[nodiscard]] int64_t days_from_civil(int year, int month, int day);
[[nodiscard]] LocalTime civil_from_seconds(int64_t seconds);

}  // namespace platform
