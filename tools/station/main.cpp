// torv-station: updates the phones on many ports at once, one torv for each port, and shows how
// every update goes.

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "serial_ports.h"
#include "setup.h"
#include "station.h"

namespace {

using station::kExitSetup;

constexpr std::string_view kUsage =
    "Usage: torv-station [OPTION]... IMAGE PORT... [-- TORV-ARGUMENT...]\n"
    "       torv-station --list [--root DIR]\n"
    "Update the phones on every PORT at once with the XBI file IMAGE: one torv for each port,\n"
    "with the phone on COM1, in a working folder of its own. PORT is a device path\n"
    "(/dev/ttyUSB0), rfc2217://HOST:PORT or sim:OPTIONS (a simulated phone). The arguments\n"
    "after -- go to every torv (/nocheck, say).\n"
    "\n"
    "      --dir DIR         the runs' folders go into DIR/PORT-NAME/ (default: a new folder\n"
    "                        station-YYYYMMDD-HHMMSS here); each holds the TORV.INI the run\n"
    "                        read, torv's output (torv.out), its events (events.jsonl) and\n"
    "                        its trace file\n"
    "      --ini FILE        the settings for every run (default: the TORV.INI torv finds\n"
    "                        from here); COM is set to 1\n"
    "      --json FILE       write the results to FILE as JSON\n"
    "      --timeout SECONDS end a run that takes longer (also TORV_BOOT_TIMEOUT for torv)\n"
    "      --jobs N          run at most N updates at once (default: all)\n"
    "      --repeat          after each update, wait for Enter and update the next phone on\n"
    "                        that port (a number and Enter: on that port; q and Enter: no more)\n"
    "      --torv PROGRAM    the torv to run (default: the one beside torv-station, else torv\n"
    "                        on the search path)\n"
    "      --list            list the serial ports of this machine and end\n"
    "      --root DIR        with --list: read DIR/sys and DIR/dev in place of /sys and /dev\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "On a terminal each port has a line that shows its phone, the step, the progress and the\n"
    "result; into a file or a pipe a line is written when a run begins a step or ends. Ctrl-C\n"
    "stops every run through torv's own clean-up; a second Ctrl-C kills the runs at once.\n"
    "\n"
    "Exit status: 0 every phone was updated; 1 to 125 the number of phones that were not\n"
    "(125 for more); 126 wrong usage; 127 torv, the settings, a folder or a file cannot be had.\n";

// Its statuses 1 to 125 count phones: its own usage errors and failures are 126 and 127.
const tool::Tool kTool{"torv-station", kUsage, "", nullptr, station::kExitUsage, kExitSetup};

int station_main(const std::vector<std::string>& all) {
    // What follows "--" is torv's; the station's own arguments come before it.
    const auto dashes = std::find(all.begin(), all.end(), "--");
    const std::vector<std::string> args(all.begin(), dashes);
    static constexpr tool::Option kOptions[] = {
        {"dir", 0, tool::kValue},
        {"ini", 0, tool::kValue},
        {"json", 0, tool::kValue},
        {"timeout", 0, tool::kValue},
        {"jobs", 0, tool::kValue},
        {"torv", 0, tool::kValue},
        {"root", 0, tool::kValue},
        {"repeat"},
        {"list"},
    };
    const tool::Arguments a = tool::parse(args, kOptions);
    if (a.has("list")) {
        if (!a.operands.empty() || a.options.size() != (a.has("root") ? 2U : 1U) ||
            dashes != all.end()) {
            tool::usage_error("--list takes no other argument but --root");
        }
        return station::list_serial_ports(a.value("root").value_or(""), std::cout, std::cerr)
                   ? 0
                   : kExitSetup;
    }
    if (a.has("root")) {
        tool::usage_error("--root goes with --list");
    }
    if (a.operands.size() < 2) {
        tool::usage_error(a.operands.empty() ? "no IMAGE and no PORT" : "no PORT");
    }
    station::Options o;
    if (dashes != all.end()) {
        o.torv_arguments.assign(dashes + 1, all.end());
    }
    o.dir = a.value("dir");
    o.ini = a.value("ini");
    o.json = a.value("json");
    o.torv = a.value("torv");
    o.repeat = a.has("repeat");
    if (const auto t = a.value("timeout")) {
        o.timeout = static_cast<unsigned>(tool::number_value("--timeout", *t, 86400, 1));
    }
    if (const auto j = a.value("jobs")) {
        o.jobs = static_cast<unsigned>(tool::number_value("--jobs", *j, 1000, 1));
    }
    o.image = a.operands[0];
    o.ports.assign(a.operands.begin() + 1, a.operands.end());
    for (std::size_t i = 0; i < o.ports.size(); ++i) {
        const std::string& port = o.ports[i];
        if (port.empty()) {
            tool::usage_error("an empty PORT");
        }
        // A simulated phone is its own; a device or a network port has one phone.
        if (!station::is_simulated(port) &&
            std::find(o.ports.begin(), o.ports.begin() + static_cast<std::ptrdiff_t>(i), port) !=
                o.ports.begin() + static_cast<std::ptrdiff_t>(i)) {
            tool::usage_error("the port " + port + " is given twice");
        }
    }
    return station::run_station(o);
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run(kTool, argc, argv, station_main);
}
