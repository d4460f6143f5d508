#pragma once

// The command line: options, the XBI file name, and the usage texts.

#include <string>

namespace torv {

// The parsed command line.
struct CommandLine {
    std::string xbi_name;  // the XBI file named on the command line (XBI mode only)
    int show_info = 0;     // /i: show the information display and end
    int check_phone = 1;   // NOCHECK clears it: no phone checks over the service link
    int name_given = 0;    // 1 once xbi_name is set
    int no_patch = 0;      // NOPATCH: skip the final patch step of the update
};

// Fills `line` from the arguments. Help, usage and invalid calls end the program (exit code 1).
// `xbi_mode` is the software-source mode: 1 when the software comes from a named XBI file, 0 when
// it is appended to the program file.
void parse_command_line(CommandLine& line, int argc, char** argv, int xbi_mode);

// One of the four usage texts; with `syntax` in XBI mode the settings syntax follows.
void print_usage(bool long_text, bool appended_mode, bool syntax, const std::string& program_name);

// --help and --version, wherever they stand among the arguments, answer at once on standard output
// and end the program with exit code 0; without them this returns. The long usage comes in the
// language of the user's locale (German for "de", else English), as no settings are read yet.
void answer_help_or_version(int argc, char** argv);

// Adds ".XBI" when the name has no extension and makes sure the file exists (xbi_file_not_found and
// exit code 220 when it does not).
void complete_xbi_name(std::string& name);

// The program name as usage shows it: the file name of the first command-line word, without
// directory and extension.
std::string program_name_of(const char* first_word);

}  // namespace torv
