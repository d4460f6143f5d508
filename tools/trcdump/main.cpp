// trcdump: prints the records of a torv trace file (traceNN.trc) or of a captured serial trace,
// one line each, decoded by the program's record table.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix_files.h"
#include "runtime/visible_text.h"
#include "trace/trace_decode.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitMalformed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: trcdump [OPTION]... [FILE]\n"
    "Print the records of a torv trace file (traceNN.trc) or of a captured serial trace,\n"
    "one line each: offset, record id and name, the decoded values.\n"
    "\n"
    "  -f, --file           FILE is a trace file: records back to back\n"
    "  -s, --serial         FILE is a capture of the trace port: records behind B6h 6Bh B6h,\n"
    "                       and EMV frames\n"
    "                       (without -f or -s the first bytes decide)\n"
    "  -i, --ids=LO[-HI]    only records with ids from LO to HI (decimal, or hex with 0x);\n"
    "                       may be given more than once\n"
    "  -g, --group=G[,G...] only records of these groups (the id's high byte: 1, 2, 4, ...)\n"
    "      --no-emv         leave out EMV frames\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "With no FILE, or when FILE is -, standard input is read.\n"
    "Numbers are shown unsigned, strings unmasked and quoted, %c values as 'x' or in hex;\n"
    "ids the program does not write are shown in hex with their payload bytes.\n"
    "\n"
    "Exit status: 0 all decoded, 1 the input is truncated or malformed (each place is named\n"
    "on standard error with its offset), 2 wrong usage or the input cannot be read.\n";

struct Options {
    std::optional<torv::TraceSource> source;
    torv::TraceFilter filter;
    std::string path = "-";
};

// `status`, once what was written has reached the standard output; else the usage status, with
// a line saying so (a full disk, a closed pipe).
int output_status(int status) {
    errno = 0;
    if (std::cout.flush()) {
        return status;
    }
    std::cerr << "trcdump: cannot write to the standard output"
              << (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()) << "\n";
    return kExitUsage;
}

[[noreturn]] void usage_error(const std::string& text) {
    std::cerr << "trcdump: " << text << "\nTry 'trcdump --help' for more information.\n";
    std::exit(kExitUsage);
}

std::optional<unsigned long> parse_number(std::string_view text, unsigned long max) {
    if (text.empty()) {
        return std::nullopt;
    }
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const int base = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10;
    if (s[0] == '-' || s[0] == '+') {
        return std::nullopt;
    }
    const unsigned long value = std::strtoul(s.c_str(), &end, base);
    if (errno != 0 || end != s.c_str() + s.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

void add_ids(Options& o, std::string_view text) {
    const std::size_t dash = text.find('-');
    const auto lo = parse_number(text.substr(0, dash), 0xFFFF);
    const auto hi =
        dash == std::string_view::npos ? lo : parse_number(text.substr(dash + 1), 0xFFFF);
    if (!lo || !hi || *hi < *lo) {
        usage_error("invalid id range '" + std::string(text) + "'");
    }
    o.filter.id_ranges.emplace_back(static_cast<uint16_t>(*lo), static_cast<uint16_t>(*hi));
}

void add_groups(Options& o, std::string_view text) {
    while (true) {
        const std::size_t comma = text.find(',');
        const auto group = parse_number(text.substr(0, comma), 0xFF);
        if (!group) {
            usage_error("invalid group '" + std::string(text.substr(0, comma)) + "'");
        }
        o.filter.groups.push_back(static_cast<uint8_t>(*group));
        if (comma == std::string_view::npos) {
            return;
        }
        text.remove_prefix(comma + 1);
    }
}

Options parse_options(int argc, char** argv) {
    Options o;
    bool path_given = false;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The value of an option: "--ids=5", "--ids 5", "-i5" or "-i 5".
        auto value_of = [&](std::string_view longname, std::string_view shortname,
                            std::string_view& value) {
            if (arg == longname || arg == shortname) {
                if (i + 1 >= argc) {
                    usage_error("option '" + std::string(arg) + "' needs a value");
                }
                value = argv[++i];
                return true;
            }
            if (arg.size() > longname.size() && arg.substr(0, longname.size()) == longname &&
                arg[longname.size()] == '=') {
                value = arg.substr(longname.size() + 1);
                return true;
            }
            if (arg.size() > 2 && arg.substr(0, 2) == shortname) {
                value = arg.substr(2);
                return true;
            }
            return false;
        };
        std::string_view value;
        if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
            if (path_given) {
                usage_error("more than one input file");
            }
            o.path = std::string(arg);
            path_given = true;
        } else if (arg == "--") {
            options_end = true;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            std::exit(output_status(kExitOk));
        } else if (arg == "-V" || arg == "--version") {
            std::cout << "trcdump (torv) " << TORV_VERSION << "\n";
            std::exit(output_status(kExitOk));
        } else if (arg == "-f" || arg == "--file") {
            o.source = torv::TraceSource::File;
        } else if (arg == "-s" || arg == "--serial") {
            o.source = torv::TraceSource::Serial;
        } else if (arg == "--no-emv") {
            o.filter.show_emv = false;
        } else if (value_of("--ids", "-i", value)) {
            add_ids(o, value);
        } else if (value_of("--group", "-g", value)) {
            add_groups(o, value);
        } else {
            usage_error("unknown option '" + std::string(arg) + "'");
        }
    }
    return o;
}

// No trace of an update comes near this size; more is no trace (or a device without end).
constexpr std::size_t kMaxInputBytes = std::size_t{256} << 20;

// The whole input, or why it cannot be read. A pipe is read to its end; a directory is refused.
std::optional<std::string> read_input(const std::string& path, std::vector<uint8_t>& bytes) {
    const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::strerror(errno);
    }
    auto done = [fd](std::optional<std::string> problem) {
        if (fd != STDIN_FILENO) {
            ::close(fd);
        }
        return problem;
    };
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        return done("it is a directory");
    }
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return done(std::nullopt);
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return done(std::strerror(errno));
        }
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxInputBytes) {
            return done("longer than " + std::to_string(kMaxInputBytes) +
                        " bytes, which no trace is");
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

// Text from the command line or the input shown with its control characters made visible.
std::string shown(std::string_view text) {
    return torv::visible_text(text, torv::C1Controls::Utf8);
}

}  // namespace

int main(int argc, char** argv) {
    platform::binary_standard_streams();
    const Options o = parse_options(argc, argv);
    const std::string name = o.path == "-" ? "standard input" : o.path;
    std::vector<uint8_t> bytes;
    if (const auto problem = read_input(o.path, bytes)) {
        std::cerr << "trcdump: " << shown(name) << ": " << *problem << "\n";
        return kExitUsage;
    }
    const torv::TraceSource source = o.source.value_or(torv::guess_trace_source(bytes));
    const torv::TraceDecoding decoding = torv::decode_trace(bytes, source);
    for (const torv::TraceEntry& entry : decoding.entries) {
        if (o.filter.accepts(entry)) {
            std::cout << torv::describe_entry(entry) << "\n";
        }
    }
    if (output_status(kExitOk) != kExitOk) {
        return kExitUsage;
    }
    for (const torv::TraceProblem& p : decoding.problems) {
        char where[48];
        std::snprintf(where, sizeof where, "offset %zu (%08zXh)", p.offset, p.offset);
        std::cerr << "trcdump: " << shown(name) << ": " << where << ": " << p.what << "\n";
    }
    return decoding.ok() ? kExitOk : kExitMalformed;
}
