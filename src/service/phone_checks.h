#pragma once

// The comparisons of the phone's software with the file's that the phone checks and the update
// steps share: software dates and project names.

namespace torv {

// 1 when `date_a` is earlier than `date_b`, else 0. Dates are texts of 8 characters, DD.MM.YY:
// the years are compared as numbers (a two-digit year below 90 is 20YY, any other 19YY), then
// the month characters and then the day characters as text. Characters 3 and 6 are not looked
// at.
[[nodiscard]] int sw_date_older(const char* date_a, const char* date_b);

// 1 when the file's software may go into a phone that reports `phone_name`: the names are equal,
// or the equivalence table allows the file's name for the phone's. Else 0.
[[nodiscard]] int project_names_equivalent(const char* phone_name, const char* file_name);

}  // namespace torv
