// xbitool: builds, inspects, verifies, extracts, compares and bundles the XBI images that torv
// writes into a phone. It reads images with torv's own reader, so that what it calls good is what
// torv takes.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "platform/host/native_host.h"
#include "platform/machine.h"
#include "platform/posix_files.h"
#include "tool.h"

namespace {

using namespace xbitool;

constexpr const char* kUsageText =
    "usage: xbitool COMMAND [OPTIONS] ARGUMENTS\n"
    "\n"
    "Builds, inspects, verifies, extracts, compares and bundles XBI images for torv.\n"
    "\n"
    "commands:\n"
    "  build -o IMAGE [--input-format F] [--address A] [--record-size N] HEADER SOFTWARE\n"
    "        make an image from a header description and the mobile software\n"
    "  info IMAGE\n"
    "        show every header field (as a header description) and the data area\n"
    "  verify IMAGE\n"
    "        check every header record and data record; name the first fault\n"
    "  extract -o OUTPUT [--format F] [--fill BYTE] IMAGE\n"
    "        write the data area out as binary, Intel HEX or S-records\n"
    "  compare [--base ADDRESS] IMAGE DUMP\n"
    "        check that a flash dump (its bytes from ADDRESS, 0, on) holds every byte of\n"
    "        the image's data records; name the first difference\n"
    "  bundle -o OUTPUT [--torv PROGRAM] IMAGE\n"
    "        append the image to a copy of torv: an updater that needs no file\n"
    "  unbundle [-o IMAGE] [--program PROGRAM] FILE\n"
    "        take the image off a bundled torv again (and the bare program)\n"
    "\n"
    "IMAGE may be a plain XBI file or a program with an image appended.\n"
    "An output given as - goes to the standard output. A file is written under its name only\n"
    "once it is whole and has been checked; what the name held before stays until then.\n"
    "A header description that names no required_tool_version gets 194 (this torv's 1.94).\n"
    "Formats (F): ihex, srec, binary; by default the file name's extension decides\n"
    "(.hex, .s19/.s28/.s37/.srec, .bin). A binary load file starts at --address (0).\n"
    "Data records carry --record-size data bytes: 64, at most 66.\n"
    "\n"
    "options:\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "environment:\n"
    "  TORV_XBI_KEY   the 30-character key header texts are scrambled with (default:\n"
    "                 the key built into torv)\n"
    "\n"
    "exit status: 0 done, 1 the image is bad (compare: the dump differs), 2 a usage or\n"
    "input/output error\n";

// A command's options: long name -> short letter (or 0); all of them take a value.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

Arguments parse(const std::vector<std::string>& args, const std::map<std::string, char>& known) {
    Arguments out;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options_done || a == "-" || a.empty() || a[0] != '-') {
            out.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        std::string name;
        std::optional<std::string> value;
        if (a.rfind("--", 0) == 0) {
            name = a.substr(2);
            if (const auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            }
            if (!known.contains(name)) {
                fail(kUsage, "unknown option " + a + " (see xbitool --help)");
            }
        } else {
            const auto it = std::find_if(known.begin(), known.end(),
                                         [&](const auto& k) { return k.second == a[1]; });
            if (a.size() < 2 || it == known.end()) {
                fail(kUsage, "unknown option " + a + " (see xbitool --help)");
            }
            name = it->first;
            if (a.size() > 2) {
                value = a.substr(2);
            }
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                fail(kUsage, "option " + a + " needs a value");
            }
            value = args[++i];
        }
        if (out.options.contains(name)) {
            fail(kUsage, "option --" + name + " is given twice");
        }
        out.options[name] = *value;
    }
    return out;
}

void expect_positional(const Arguments& a, std::size_t count, const char* what) {
    if (a.positional.size() != count) {
        fail(kUsage, std::string("expected ") + what + " (see xbitool --help)");
    }
}

std::string required(const Arguments& a, const std::string& name) {
    const auto it = a.options.find(name);
    if (it == a.options.end()) {
        fail(kUsage, "--" + name + " is missing (see xbitool --help)");
    }
    return it->second;
}

std::string optional_value(const Arguments& a, const std::string& name) {
    const auto it = a.options.find(name);
    return it == a.options.end() ? std::string() : it->second;
}

uint64_t number(const std::string& text, uint64_t max, const std::string& what) {
    std::size_t used = 0;
    uint64_t value = 0;
    try {
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        value = std::stoull(hex ? text.substr(2) : text, &used, hex ? 16 : 10);
        used += hex ? 2 : 0;
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || text[0] == '-' || used != text.size() || value > max) {
        fail(kUsage, what + ": \"" + text + "\" is not a number from 0 to " + std::to_string(max));
    }
    return value;
}

std::optional<LoadFormat> format_option(const Arguments& a, const std::string& name) {
    const std::string value = optional_value(a, name);
    if (value.empty()) {
        return std::nullopt;
    }
    const auto format = load_format_named(value);
    if (!format) {
        fail(kUsage, "--" + name + ": \"" + value + "\" is none of ihex, srec, binary");
    }
    return format;
}

// The torv program to bundle with: the one beside xbitool, else the one on the PATH.
std::string default_torv() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto beside = self.parent_path() / "torv";
        if (std::filesystem::is_regular_file(beside, error)) {
            return beside.string();
        }
    }
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const std::size_t colon = std::min(rest.find(':'), rest.size());
            const std::filesystem::path candidate =
                std::filesystem::path(std::string(rest.substr(0, colon))) / "torv";
            if (colon > 0 && std::filesystem::is_regular_file(candidate, error)) {
                return candidate.string();
            }
            rest.remove_prefix(std::min(colon + 1, rest.size()));
        }
    }
    fail(kUsage, "cannot find the torv program; give it with --torv");
}

// The reader takes file names as torv's DOS paths do; an absolute path keeps a name such as
// "a:b.xbi" from losing its "a:" as a drive letter.
std::string absolute(const std::string& path) {
    if (path == "-") {
        return path;
    }
    std::error_code error;
    const auto abs = std::filesystem::absolute(path, error);
    return error ? path : abs.string();
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cerr << kUsageText;
        return kUsage;
    }
    const std::string& command = args[0];
    if (command == "-h" || command == "--help" || command == "help") {
        std::cout << kUsageText;
        return kOk;
    }
    if (command == "--version") {
        std::cout << "xbitool " << XBITOOL_VERSION << '\n';
        return kOk;
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end() ||
        std::find(rest.begin(), rest.end(), "-h") != rest.end()) {
        std::cout << kUsageText;
        return kOk;
    }
    if (command == "build") {
        const Arguments a = parse(
            rest, {{"output", 'o'}, {"input-format", 'f'}, {"address", 'a'}, {"record-size", 'r'}});
        expect_positional(a, 2, "a header description and a software file");
        BuildOptions o;
        o.header = a.positional[0];
        o.software = a.positional[1];
        o.output = absolute(required(a, "output"));
        o.format = format_option(a, "input-format");
        if (a.options.contains("address")) {
            o.address =
                static_cast<uint32_t>(number(a.options.at("address"), 0xFFFFFE, "--address"));
        }
        if (a.options.contains("record-size")) {
            o.record_data = static_cast<unsigned>(
                number(a.options.at("record-size"), kMaxRecordData, "--record-size"));
        }
        return build(o);
    }
    if (command == "info" || command == "verify") {
        const Arguments a = parse(rest, {});
        expect_positional(a, 1, "one image");
        return command == "info" ? info(absolute(a.positional[0]))
                                 : verify(absolute(a.positional[0]));
    }
    if (command == "extract") {
        const Arguments a = parse(rest, {{"output", 'o'}, {"format", 'f'}, {"fill", 0}});
        expect_positional(a, 1, "one image");
        ExtractOptions o;
        o.image = absolute(a.positional[0]);
        o.output = absolute(required(a, "output"));
        o.format = format_option(a, "format");
        if (a.options.contains("fill")) {
            o.fill = static_cast<uint8_t>(number(a.options.at("fill"), 0xFF, "--fill"));
        }
        return extract(o);
    }
    if (command == "compare") {
        const Arguments a = parse(rest, {{"base", 0}});
        expect_positional(a, 2, "an image and a flash dump");
        uint32_t base = 0;
        if (a.options.contains("base")) {
            base = static_cast<uint32_t>(number(a.options.at("base"), 0xFFFFFF, "--base"));
        }
        return compare(absolute(a.positional[0]), absolute(a.positional[1]), base);
    }
    if (command == "bundle") {
        const Arguments a = parse(rest, {{"output", 'o'}, {"torv", 0}});
        expect_positional(a, 1, "one image");
        const std::string program =
            a.options.contains("torv") ? a.options.at("torv") : default_torv();
        return bundle(absolute(a.positional[0]), absolute(program),
                      absolute(required(a, "output")));
    }
    if (command == "unbundle") {
        const Arguments a = parse(rest, {{"output", 'o'}, {"program", 0}});
        expect_positional(a, 1, "one bundled program");
        const std::string image = optional_value(a, "output");
        const std::string program = optional_value(a, "program");
        if (image.empty() && program.empty()) {
            fail(kUsage, "say where to: -o IMAGE, --program PROGRAM or both");
        }
        return unbundle(absolute(a.positional[0]), image.empty() ? image : absolute(image),
                        program.empty() ? program : absolute(program));
    }
    fail(kUsage, "unknown command \"" + command + "\" (see xbitool --help)");
}

}  // namespace

int main(int argc, char** argv) {
    platform::binary_standard_streams();
    // The reader reaches files and the environment through torv's platform layer, which runs on
    // a virtual PC; the tool gives it one over Linux, and lets Ctrl-C end the tool as usual.
    platform::NativeHost host;
    platform::Machine machine(host);
    platform::install_machine(&machine);
    std::signal(SIGINT, SIG_DFL);

    int status = kOk;
    try {
        status = run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure& f) {
        std::cerr << "xbitool: " << shown(f.message) << '\n';
        status = f.status;
    } catch (const std::bad_alloc&) {
        std::cerr << "xbitool: out of memory\n";
        status = kUsage;
    }
    // What was to be shown has to have reached the standard output (not a full disk).
    errno = 0;
    if (!std::cout.flush() || std::fflush(stdout) != 0) {
        std::cerr << "xbitool: cannot write to the standard output"
                  << (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string())
                  << '\n';
        return kUsage;
    }
    return status;
}
