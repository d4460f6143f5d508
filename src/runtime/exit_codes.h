#pragma once

// The exit codes a run of torv ends with, as batch files see them: the process keeps only the low
// 8 bits of a code (platform::process_status), so the table says which status each code gives.
// The README's exit-status table and torv(1)'s list are this table (tests keep them the same).

#include <span>
#include <string>
#include <string_view>

namespace torv {

// Codes from `first` to `last` and what ended the run with them.
struct ExitCodeRange {
    int first;
    int last;
    std::string_view meaning;
    bool phone = false;  // an error the phone reported
};

[[nodiscard]] std::span<const ExitCodeRange> exit_code_ranges();

// The table as Markdown: exit code, process status, meaning; one row a range.
[[nodiscard]] std::string exit_status_table();

// Which process statuses stand for more than one exit code, as a paragraph.
[[nodiscard]] std::string shared_statuses_text();

}  // namespace torv
