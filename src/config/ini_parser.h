#pragma once

// The TORV.INI grammar: statements of keyword, equals sign and value, stored into Settings.

#include <string_view>

#include "config/settings.h"

namespace torv::ini {

enum class ParseResult {
    Accepted,     // every statement read (up to the end, or to a retired keyword)
    SyntaxError,  // "Syntax error" was reported for the first token that does not fit
    Overflow,     // a token overflowed the token buffer (reported)
};

// Reads the statements of `text` (text-mode file contents) into `settings`. Diagnostics go to
// the error stream as they arise; the statements before a syntax error stay stored.
[[nodiscard]] ParseResult parse_settings(std::string_view text, Settings& settings);

}  // namespace torv::ini
