// torv-station: updates the phones on many ports at once, one torv for each port, and shows how
// every update goes.

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display.h"
#include "serial_ports.h"
#include "setup.h"
#include "station.h"

namespace {

using station::kExitSetup;
using station::kExitUsage;

constexpr const char* kUsage =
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

struct UsageError {
    std::string text;
};

[[noreturn]] void usage_error(std::string text) {
    throw UsageError{std::move(text)};
}

unsigned number(std::string_view option, const std::string& text, unsigned min, unsigned max) {
    unsigned long value = 0;
    bool ok = !text.empty() && text.size() <= 9;
    for (const char c : text) {
        ok = ok && c >= '0' && c <= '9';
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || value < min || value > max) {
        usage_error(std::string(option) + ": '" + text + "' is not a number from " +
                    std::to_string(min) + " to " + std::to_string(max));
    }
    return static_cast<unsigned>(value);
}

struct CommandLine {
    station::Options options;
    bool list = false;
    std::optional<std::string> root;
    bool help = false;
    bool version = false;
};

CommandLine parse(const std::vector<std::string>& args) {
    CommandLine c;
    std::vector<std::string> operands;
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            c.options.torv_arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                            args.end());
            break;
        }
        if (arg.empty() || arg[0] != '-' || arg == "-") {
            operands.push_back(arg);
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            c.help = true;
            return c;
        }
        if (arg == "-V" || arg == "--version") {
            c.version = true;
            return c;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        static constexpr std::string_view kWithValue[] = {"--dir",  "--ini",  "--json", "--timeout",
                                                          "--jobs", "--torv", "--root"};
        static constexpr std::string_view kFlags[] = {"--repeat", "--list"};
        const bool takes_value =
            std::find(std::begin(kWithValue), std::end(kWithValue), name) != std::end(kWithValue);
        const bool flag = std::find(std::begin(kFlags), std::end(kFlags), name) != std::end(kFlags);
        if (!takes_value && !flag) {
            usage_error("unknown option '" + arg + "'");
        }
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            usage_error("option '" + name + "' is given twice");
        }
        seen.push_back(name);
        if (flag && value) {
            usage_error("option '" + name + "' takes no value");
        }
        if (takes_value && !value) {
            if (i + 1 >= args.size()) {
                usage_error("option '" + name + "' needs a value");
            }
            value = args[++i];
        }
        if (name == "--dir") {
            c.options.dir = value;
        } else if (name == "--ini") {
            c.options.ini = value;
        } else if (name == "--json") {
            c.options.json = value;
        } else if (name == "--torv") {
            c.options.torv = value;
        } else if (name == "--root") {
            c.root = value;
        } else if (name == "--timeout") {
            c.options.timeout = number(name, *value, 1, 86400);
        } else if (name == "--jobs") {
            c.options.jobs = number(name, *value, 1, 1000);
        } else if (name == "--repeat") {
            c.options.repeat = true;
        } else {
            c.list = true;
        }
    }
    if (c.list) {
        if (!operands.empty() || seen.size() != (c.root ? 2U : 1U) ||
            !c.options.torv_arguments.empty()) {
            usage_error("--list takes no other argument but --root");
        }
        return c;
    }
    if (c.root) {
        usage_error("--root goes with --list");
    }
    if (operands.size() < 2) {
        usage_error(operands.empty() ? "no IMAGE and no PORT" : "no PORT");
    }
    c.options.image = operands[0];
    c.options.ports.assign(operands.begin() + 1, operands.end());
    for (std::size_t i = 0; i < c.options.ports.size(); ++i) {
        const std::string& port = c.options.ports[i];
        if (port.empty()) {
            usage_error("an empty PORT");
        }
        // A simulated phone is its own; a device or a network port has one phone.
        if (station::is_simulated(port)) {
            continue;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (c.options.ports[j] == port) {
                usage_error("the port " + port + " is given twice");
            }
        }
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine c;
    try {
        c = parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "torv-station: " << station::visible(e.text)
                  << "\nTry 'torv-station --help' for more information.\n";
        return kExitUsage;
    }
    int status = 0;
    if (c.help) {
        std::cout << kUsage;
    } else if (c.version) {
        std::cout << "torv-station (torv) " << TORV_VERSION << "\n";
    } else if (c.list) {
        status =
            station::list_serial_ports(c.root.value_or(""), std::cout, std::cerr) ? 0 : kExitSetup;
    } else {
        status = station::run_station(c.options);
    }
    if (!std::cout.flush()) {
        std::cerr << "torv-station: cannot write to the standard output\n";
        return kExitSetup;
    }
    return status;
}
