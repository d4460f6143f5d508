#pragma once

// The station: one torv per port at the same time, each in a working folder of its own with the
// phone on COM1, their events read as they come, drawn on the terminal or written as lines, and
// the results at the end.

#include <optional>
#include <string>
#include <vector>

namespace station {

// The exit status of the station: 0 every phone was updated, 1 to 125 the number of phones that
// were not (125 for 125 and more), and these for its own errors.
inline constexpr int kExitMaxNotUpdated = 125;
inline constexpr int kExitUsage = 126;  // the command line is wrong
inline constexpr int kExitSetup = 127;  // torv, the settings, a folder or a file cannot be had

struct Options {
    std::string image;
    std::vector<std::string> ports;
    std::vector<std::string> torv_arguments;  // after "--", for every torv
    std::optional<std::string> dir;
    std::optional<std::string> ini;
    std::optional<std::string> json;
    std::optional<std::string> torv;
    std::optional<unsigned> timeout;  // seconds
    unsigned jobs = 0;                // at most this many at once; 0: every port at once
    bool repeat = false;
};

// Runs the station and gives its exit status. Lines about the station itself go to the standard
// error, prefixed "torv-station: ".
int run_station(const Options& options);

}  // namespace station
