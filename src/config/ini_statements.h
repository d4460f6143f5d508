#pragma once

// The statements of TORV.INI as torv.ini(5) lists them: each keyword, the values it takes, its
// default and what it sets. A test holds the list to what the file's reader takes.

#include <span>
#include <string_view>

namespace torv::ini {

struct Statement {
    std::string_view keyword;        // "COM"
    std::string_view form;           // the statement as written: "COM = 1|2|3|4"
    std::string_view default_value;  // what holds when the file does not say
    std::string_view meaning;
    std::string_view example;  // a statement the reader takes, that sets another value than
                               // the default
};

[[nodiscard]] std::span<const Statement> statements();

}  // namespace torv::ini
