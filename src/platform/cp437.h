#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Code page 437, the console code page of the PC. Bytes below 80h are ASCII (control characters
// stay control characters on the way out).
std::string cp437_to_utf8(std::string_view text);
// The code page 437 byte of a Unicode code point, if the code page has it.
std::optional<char> cp437_from_code_point(char32_t code_point);
// Converts UTF-8 text to code page 437; nothing when a character is not in the code page or the
// text is not valid UTF-8.
std::optional<std::string> utf8_to_cp437(std::string_view text);

}  // namespace platform
