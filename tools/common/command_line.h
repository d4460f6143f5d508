#pragma once

// The command line the companion tools share (xbitool, trcdump, phonesim, torv-station), so that
// they behave alike. torv's own command line is another one and does not use this.
//
//   -h, --help      the tool's usage text on the standard output; status 0
//   -V, --version   "NAME (torv) RELEASE" and the tool's own further lines (what it is built
//                   for) on the standard output; status 0
//   a usage error   "NAME: TEXT" and "Try 'NAME --help' for more information." on the standard
//                   error; status 2 (the tool's `usage_status`)
//   any other end   "NAME: TEXT" on the standard error, with the status the tool gives
//   every end       what went to the standard output has to have reached it (a full disk, a
//                   closed pipe): else a line saying so on the standard error, status 2 (the
//                   tool's `error_status`, also for no memory)
//
// A tool's main hands its arguments to `run`:
//
//     const tool::Tool kTool{"trcdump", kUsageText, ""};
//     int body(const std::vector<std::string>& args) {
//         static constexpr tool::Option kOptions[] = {{"file", 'f'}, {"ids", 'i', tool::kValue}};
//         const tool::Arguments a = tool::parse(args, kOptions);
//         ...
//         return tool::kExitOk;
//     }
//     int main(int argc, char** argv) { return tool::run(kTool, argc, argv, body); }
//
// A tool with commands (xbitool build ...) takes the command itself and parses the rest. The body
// ends a usage error with `usage_error` and any other failure with `fail`; `run` prints them.
// Texts from outside (arguments, file names) are shown with their control characters made
// visible.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;

// What a tool says of itself.
struct Tool {
    std::string_view name;   // the program's name, the start of every line on the error stream
    std::string_view usage;  // the text of --help, ending in a line feed
    // Lines --version prints below "NAME (torv) RELEASE", each ending in a line feed; may be
    // empty.
    std::string version_lines;
    // How texts from outside are made visible in the lines on the error stream; unset: as
    // UTF-8 (`shown` below).
    std::string (*show)(std::string_view) = nullptr;
    // The statuses of a usage error and of an end the tool did not choose (an output that did
    // not get out, no memory). 2 for both, but for a tool whose statuses count something:
    // torv-station's 1 to 125 count the phones not updated, its own errors are 126 and 127.
    int usage_status = kExitUsage;
    int error_status = kExitUsage;
};

// The release of torv the tools belong to ("1.94").
std::string_view release();

// Ends the tool with a usage error: TEXT and the hint to --help, status 2.
struct UsageError {
    std::string text;
};
[[noreturn]] void usage_error(std::string text);

// Ends the tool with TEXT and `status` (not 0).
struct Failure {
    int status;
    std::string text;
};
[[noreturn]] void fail(int status, std::string text);

inline constexpr bool kValue = true;

// An option a tool takes: --LONG_NAME and, where short_name is not 0, -SHORT_NAME. One that
// takes a value is given as "--name=V", "--name V", "-nV" or "-n V".
struct Option {
    std::string_view long_name;
    char short_name = 0;
    bool takes_value = false;
    bool repeatable = false;  // may be given more than once; else a second one is a usage error
};

// The arguments as parsed: the options in the order given, and the operands. "--" ends the
// options; "-" and every argument that does not start with "-" is an operand.
struct Arguments {
    struct Given {
        std::string_view name;  // the option's long name
        std::string value;      // empty for an option without a value
    };
    std::vector<Given> options;
    std::vector<std::string> operands;

    [[nodiscard]] bool has(std::string_view name) const;
    // The value of the option given last by that name; nothing when it is not given.
    [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
};

// Parses `args` against `options`. -h/--help and -V/--version, wherever they are before "--",
// end the tool as above; an option not in `options`, a value missing or given to an option
// without one, and an option given twice that is not repeatable are usage errors.
Arguments parse(std::span<const std::string> args, std::span<const Option> options);

// A decimal or 0x-hexadecimal number from 0 to `max`; nothing for any other text.
std::optional<uint64_t> unsigned_number(std::string_view text, uint64_t max);
// The same as an option's value, at least `min`: a usage error ("--base: 'x' is not a number
// from 0 to 255") for any other text.
uint64_t number_value(std::string_view option, std::string_view text, uint64_t max,
                      uint64_t min = 0);

// Text from outside made safe for the terminal: control characters in caret notation.
std::string shown(std::string_view text);

using Body = std::function<int(const std::vector<std::string>& args)>;

// Runs `body` with the arguments after the program's name and ends as the top of this file says;
// gives the process status.
int run(const Tool& tool, int argc, char** argv, const Body& body);

}  // namespace tool
