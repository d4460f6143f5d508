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

#include "command_line.h"
#include "platform/posix_files.h"
#include "trace/trace_decode.h"

namespace {

constexpr int kExitMalformed = 1;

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
    "on standard error with its offset), 2 wrong usage, the input cannot be read or the\n"
    "output cannot be written.\n";

const tool::Tool kTool{"trcdump", kUsage, ""};

// What the command line asked for. An empty source means neither -f nor -s was given, and main
// then lets the first bytes decide; if both are given, the later one wins.
struct Options {
    std::optional<torv::TraceSource> source;
    torv::TraceFilter filter;
    std::string path = "-";
};

void add_ids(Options& o, std::string_view text) {
    const std::size_t dash = text.find('-');
    const auto lo = tool::unsigned_number(text.substr(0, dash), 0xFFFF);
    const auto hi =
        dash == std::string_view::npos ? lo : tool::unsigned_number(text.substr(dash + 1), 0xFFFF);
    if (!lo || !hi || *hi < *lo) {
        tool::usage_error("invalid id range '" + std::string(text) + "'");
    }
    o.filter.id_ranges.emplace_back(static_cast<uint16_t>(*lo), static_cast<uint16_t>(*hi));
}

void add_groups(Options& o, std::string_view text) {
    while (true) {
        const std::size_t comma = text.find(',');
        const auto group = tool::unsigned_number(text.substr(0, comma), 0xFF);
        if (!group) {
            tool::usage_error("invalid group '" + std::string(text.substr(0, comma)) + "'");
        }
        o.filter.groups.push_back(static_cast<uint8_t>(*group));
        if (comma == std::string_view::npos) {
            return;
        }
        text.remove_prefix(comma + 1);
    }
}

Options parse_options(const std::vector<std::string>& args) {
    static constexpr tool::Option kOptions[] = {
        {"file", 'f', false, true},       {"serial", 's', false, true},
        {"ids", 'i', tool::kValue, true}, {"group", 'g', tool::kValue, true},
        {"no-emv", 0, false, true},
    };
    const tool::Arguments a = tool::parse(args, kOptions);
    Options o;
    for (const auto& [name, value] : a.options) {
        if (name == "file") {
            o.source = torv::TraceSource::File;
        } else if (name == "serial") {
            o.source = torv::TraceSource::Serial;
        } else if (name == "no-emv") {
            o.filter.show_emv = false;
        } else if (name == "ids") {
            add_ids(o, value);
        } else {
            add_groups(o, value);
        }
    }
    if (a.operands.size() > 1) {
        tool::usage_error("more than one input file");
    }
    if (!a.operands.empty()) {
        o.path = a.operands[0];
    }
    return o;
}

// No trace of an update comes near this size; more is no trace (or a device without end).
constexpr std::size_t kMaxInputBytes = std::size_t{256} << 20;

// The whole input, or why it cannot be read. A pipe is read to its end; a directory is refused.
std::optional<std::string> read_input(const std::string& path, std::vector<uint8_t>& bytes) {
    const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = platform::open_failure(path.c_str(), errno);
        return error == EISDIR ? "it is a directory" : std::strerror(error);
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

int dump(const std::vector<std::string>& args) {
    platform::binary_standard_streams();
    const Options o = parse_options(args);
    const std::string name = o.path == "-" ? "standard input" : o.path;
    std::vector<uint8_t> bytes;
    if (const auto problem = read_input(o.path, bytes)) {
        tool::fail(tool::kExitUsage, name + ": " + *problem);
    }
    const torv::TraceSource source = o.source.value_or(torv::guess_trace_source(bytes));
    const torv::TraceDecoding decoding = torv::decode_trace(bytes, source);
    for (const torv::TraceEntry& entry : decoding.entries) {
        if (o.filter.accepts(entry)) {
            std::cout << torv::describe_entry(entry) << "\n";
        }
    }
    // An output that could not be written ends the tool before the faults are named (with
    // status 2 and the line `run` writes for it).
    if (!std::cout.flush()) {
        return tool::kExitUsage;
    }
    for (const torv::TraceProblem& p : decoding.problems) {
        char where[48];
        std::snprintf(where, sizeof where, "offset %zu (%08zXh)", p.offset, p.offset);
        std::cerr << "trcdump: " << tool::shown(name) << ": " << where << ": " << p.what << "\n";
    }
    return decoding.ok() ? tool::kExitOk : kExitMalformed;
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run(kTool, argc, argv, dump);
}
