// xbitool: builds, inspects, verifies, extracts, compares and bundles the XBI images that torv
// writes into a phone. It reads images with torv's own reader, so that what it calls good is what
// torv takes.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "files/xbi.h"
#include "platform/host/native_host.h"
#include "platform/machine.h"
#include "platform/pc.h"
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
    "An output that is a device or a FIFO (/dev/stdout, a pipe) is written to once checked.\n"
    "A header description that names no required_tool_version gets 194 (this torv's 1.94).\n"
#if XBITOOL_SRECORD
    "Formats (F): ihex, srec, binary; by default the file name's extension decides\n"
    "(.hex, .s19/.s28/.s37/.srec, .bin). A binary load file starts at --address (0).\n"
#else
    "Formats (F): this xbitool reads binary load files only, and writes ihex, srec and\n"
    "binary; by default the file name's extension decides (.hex, .s19/.s28/.s37/.srec,\n"
    ".bin). A binary load file starts at --address (0).\n"
#endif
    "Data records carry --record-size data bytes: 64, at most 66.\n"
    "-f, -a and -r stand for --input-format (--format of extract), --address and\n"
    "--record-size.\n"
    "\n"
    "options:\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version and the torv version images are built for\n"
    "\n"
    "environment:\n"
    "  TORV_XBI_KEY   the 30-character key header texts are scrambled with (default:\n"
    "                 the key built into torv)\n"
    "\n"
    "exit status: 0 done, 1 the image is bad (compare: the dump differs), 2 a usage or\n"
    "input/output error\n";

// The torv version a built image asks for by default, as torv shows its own ("1.94").
std::string tool_version_lines() {
    char text[80];
    std::snprintf(text, sizeof text, "builds images for torv %u.%02u (required_tool_version %u)\n",
                  torv::kToolVersion / 100, torv::kToolVersion % 100, torv::kToolVersion);
    return text;
}

const tool::Tool kTool{"xbitool", kUsageText, tool_version_lines(), shown};

void expect_operands(const tool::Arguments& a, std::size_t count, const char* what) {
    if (a.operands.size() != count) {
        tool::usage_error(std::string("expected ") + what);
    }
}

std::string required(const tool::Arguments& a, std::string_view name) {
    auto value = a.value(name);
    if (!value) {
        tool::usage_error("option '--" + std::string(name) + "' is missing");
    }
    return *value;
}

std::string optional_value(const tool::Arguments& a, std::string_view name) {
    return a.value(name).value_or("");
}

std::optional<LoadFormat> format_option(const tool::Arguments& a, const std::string& name) {
    const std::string value = optional_value(a, name);
    if (value.empty()) {
        return std::nullopt;
    }
    const auto format = load_format_named(value);
    if (!format) {
        tool::usage_error("--" + name + ": '" + value + "' is none of ihex, srec, binary");
    }
    return format;
}

// The torv program to bundle with: the one beside xbitool, else the one on the PATH.
std::string default_torv() {
#ifdef _WIN32
    constexpr const char* kTorv = "torv.exe";
    constexpr char kPathSeparator = ';';
#else
    constexpr const char* kTorv = "torv";
    constexpr char kPathSeparator = ':';
#endif
    std::error_code error;
    if (const std::filesystem::path self = platform::own_path(); !self.empty()) {
        const auto beside = self.parent_path() / kTorv;
        if (std::filesystem::is_regular_file(beside, error)) {
            return beside.string();
        }
    }
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find(kPathSeparator), rest.size());
            const std::filesystem::path candidate =
                std::filesystem::path(std::string(rest.substr(0, end))) / kTorv;
            if (end > 0 && std::filesystem::is_regular_file(candidate, error)) {
                return candidate.string();
            }
            rest.remove_prefix(std::min(end + 1, rest.size()));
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

constexpr tool::Option kOutput{"output", 'o', tool::kValue};

int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cerr << kUsageText;
        return kUsage;
    }
    const std::string& command = args[0];
    if (command == "help") {
        std::cout << kUsageText;
        return kOk;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "build") {
        static constexpr tool::Option kOptions[] = {kOutput,
                                                    {"input-format", 'f', tool::kValue},
                                                    {"address", 'a', tool::kValue},
                                                    {"record-size", 'r', tool::kValue}};
        const tool::Arguments a = tool::parse(rest, kOptions);
        expect_operands(a, 2, "a header description and a software file");
        BuildOptions o;
        o.header = a.operands[0];
        o.software = a.operands[1];
        o.output = absolute(required(a, "output"));
        o.format = format_option(a, "input-format");
        if (const auto address = a.value("address")) {
            o.address = static_cast<uint32_t>(tool::number_value("--address", *address, 0xFFFFFE));
        }
        if (const auto size = a.value("record-size")) {
            o.record_data =
                static_cast<unsigned>(tool::number_value("--record-size", *size, kMaxRecordData));
        }
        return build(o);
    }
    if (command == "info" || command == "verify") {
        const tool::Arguments a = tool::parse(rest, {});
        expect_operands(a, 1, "one image");
        return command == "info" ? info(absolute(a.operands[0])) : verify(absolute(a.operands[0]));
    }
    if (command == "extract") {
        static constexpr tool::Option kOptions[] = {
            kOutput, {"format", 'f', tool::kValue}, {"fill", 0, tool::kValue}};
        const tool::Arguments a = tool::parse(rest, kOptions);
        expect_operands(a, 1, "one image");
        ExtractOptions o;
        o.image = absolute(a.operands[0]);
        o.output = absolute(required(a, "output"));
        o.format = format_option(a, "format");
        if (const auto fill = a.value("fill")) {
            o.fill = static_cast<uint8_t>(tool::number_value("--fill", *fill, 0xFF));
        }
        return extract(o);
    }
    if (command == "compare") {
        static constexpr tool::Option kOptions[] = {{"base", 0, tool::kValue}};
        const tool::Arguments a = tool::parse(rest, kOptions);
        expect_operands(a, 2, "an image and a flash dump");
        uint32_t base = 0;
        if (const auto value = a.value("base")) {
            base = static_cast<uint32_t>(tool::number_value("--base", *value, 0xFFFFFF));
        }
        return compare(absolute(a.operands[0]), absolute(a.operands[1]), base);
    }
    if (command == "bundle") {
        static constexpr tool::Option kOptions[] = {kOutput, {"torv", 0, tool::kValue}};
        const tool::Arguments a = tool::parse(rest, kOptions);
        expect_operands(a, 1, "one image");
        const std::string output = absolute(required(a, "output"));
        const auto torv = a.value("torv");
        const std::string program = torv ? *torv : default_torv();
        return bundle(absolute(a.operands[0]), absolute(program), output);
    }
    if (command == "unbundle") {
        static constexpr tool::Option kOptions[] = {kOutput, {"program", 0, tool::kValue}};
        const tool::Arguments a = tool::parse(rest, kOptions);
        expect_operands(a, 1, "one bundled program");
        const std::string image = optional_value(a, "output");
        const std::string program = optional_value(a, "program");
        if (image.empty() && program.empty()) {
            tool::usage_error("say where to: -o IMAGE, --program PROGRAM or both");
        }
        return unbundle(absolute(a.operands[0]), image.empty() ? image : absolute(image),
                        program.empty() ? program : absolute(program));
    }
    // Help and version before the command, and an unknown command, as the options of none.
    tool::parse(std::vector<std::string>{command}, {});
    tool::usage_error("unknown command '" + command + "'");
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
    return tool::run(kTool, argc, argv, run);
}
