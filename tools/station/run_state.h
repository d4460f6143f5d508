#pragma once

// One update on one port as the station knows it: what the run's events said (steps, progress,
// messages, the phone, the end) and how its process ended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"

namespace station {

// What the phone's service bus reported of its software.
struct Software {
    std::optional<std::string> project;
    std::optional<int64_t> version;
    std::optional<std::string> date;
};

struct Shown {
    int64_t number = 0;
    std::string text;
};

enum class Phase : uint8_t {
    Waiting,   // not started yet: its turn (--jobs) or the operator's Enter (--repeat)
    Running,   // its torv runs
    Finished,  // its torv has ended, or it could not start
};

struct Run {
    std::string port;    // as given on the command line
    std::string folder;  // its working folder
    int phone = 1;       // the how-manieth phone on this port (--repeat)
    Phase phase = Phase::Waiting;

    // From the events.
    std::string step;  // the step in progress, by its event name; empty before the first
    uint64_t done = 0;
    uint64_t total = 0;
    double progress_since_t = 0;       // the run's clock and the bytes done when this step's
    uint64_t progress_since_done = 0;  // progress began
    double progress_t = 0;
    bool progress_seen = false;
    std::optional<Software> before;
    std::optional<Software> after;
    std::optional<json::Value> statistics;
    std::optional<Shown> last_message;
    std::optional<int64_t> exit_code;
    std::optional<double> seconds;  // as the run measured itself
    bool ended = false;             // its end event has come

    // From the process.
    std::optional<int> status;  // its exit status
    std::optional<int> signal;  // the signal that ended it
    std::string not_started;    // why it could not start
    double wall_seconds = 0;
    bool timed_out = false;  // the station stopped it at --timeout
    bool stopped = false;    // the station stopped it at Ctrl-C

    // Whether its phone was updated: its torv ended with status 0.
    [[nodiscard]] bool updated() const {
        return phase == Phase::Finished && status == 0 && !signal && not_started.empty();
    }
};

enum class Change : uint8_t {
    None,   // nothing (a line that is no event the station knows)
    Shown,  // something the live line shows
    Step,   // the run began a step, or ended: a whole line into a file
};

// Takes one event line into the run. Lines that are no event, and members it does not know, are
// passed over.
Change apply_event(Run& run, std::string_view line);

// The bytes per second of the progress so far in this step; nothing before there is a rate.
std::optional<double> progress_rate(const Run& run);

// The first line of a message's text with the white space around it taken off.
std::string first_line(std::string_view text);

}  // namespace station
