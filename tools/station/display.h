#pragma once

// What the station shows of its runs: the live line of a run on a terminal, the whole line a run
// writes into a file or a pipe when it begins a step or ends, the summary table, and the results
// as JSON.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "run_state.h"

namespace station {

// Text from outside (a port as given, a message) with its control characters made visible
// (^[ for Esc), so that it cannot command the terminal.
std::string visible(std::string_view text);

// "transfer", "data check", "switch-on test" ... for a step's event name.
std::string step_title(std::string_view step);

// The phone as its service bus reported it, the software after the update where it is known:
// "S25 v42", its date where that is all ("12.03.01"), or empty.
std::string phone_text(const Run& run);
std::string software_text(const std::optional<Software>& software);

// "updated", "exit 81: <message>", "timed out after 600 s: exit 100: <message>", ...
std::string result_text(const Run& run);

// A run's line on a terminal, at most `width` columns: port, phone, step, then a progress bar
// with percent, rate and time left while a step counts its bytes, and the result once it has
// ended. `waiting_text` is what a run that waits shows.
std::string live_line(const Run& run, std::size_t width, std::string_view waiting_text);

// A run's line in a file or a pipe: seconds since the station started, port, phone, and the
// step it began or its result.
std::string event_line(const Run& run, double elapsed);

// The table at the end, one row per update, and a line with the count.
std::string summary(const std::vector<const Run*>& runs);

// The results file: {"runs": [...]} with one object per port in the order given; `repeat` adds
// each port's every update.
json::Value results(const std::vector<std::vector<const Run*>>& ports, bool repeat);

}  // namespace station
