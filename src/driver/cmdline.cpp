#include "driver/cmdline.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "config/settings.h"
#include "driver/screen.h"
#include "files/xbi.h"
#include "platform/files.h"
#include "platform/pc.h"
#include "runtime/format.h"
#include "runtime/keys.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "trace/trace.h"

namespace torv {
namespace {

constexpr const char* kToolsModule = "pcboot\\tools";
constexpr int kExitUsage = 1;
constexpr int kExitXbiMissing = 220;
constexpr int kEmvWaitMaxMs = 5000;

// Adds ".XBI" when the name has no extension (the part after the last directory separator has no
// dot).
void complete_extension(std::string& name) {
    const auto separator = name.find_last_of("/\\:");
    const std::size_t file_start = separator == std::string::npos ? 0 : separator + 1;
    if (name.find('.', file_start) == std::string::npos) {
        name += ".XBI";
    }
}

// The locale that names the messages' language (LC_ALL, LC_MESSAGES, LANG): its whole value
// ("de_DE.UTF-8").
std::optional<std::string> locale_language() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::optional<std::string> value = platform::get_env(name);
        if (value && !value->empty()) {
            return value;
        }
    }
    return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void usage_exit(bool long_text, int xbi_mode, bool syntax, const std::string& name) {
    print_usage(long_text, xbi_mode == 0, syntax, name);
    platform::exit_process(kExitUsage);
    std::abort();
}

[[noreturn]] void emv_call_invalid() {
    print("\nUngueltiger Aufruf mit Parameter z!");
    print("\nBereich fuer die Wartezeit: 0-5000 ms");
    print("\nAufruf z.B. torv -z 200 demo.xbi");
    print("\nBitte die Leerzeichen beachten.\n");
    platform::exit_process(kExitUsage);
    std::abort();
}

// The wait of -z in milliseconds: a decimal number from 0 to 5000 and nothing else (no other
// character, no value that overflows on its way there).
std::optional<int> emv_wait_of(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 ||
        value > kEmvWaitMaxMs) {
        return std::nullopt;
    }
    return value;
}

// The options a word after "/" names whole; an argument that is none of them may be a file.
bool names_an_option(std::string_view word) {
    static constexpr std::string_view kOptions[] = {"?",       "H",      "I", "NOCHECK",
                                                    "NOPATCH", "SYNTAX", "Z"};
    for (const std::string_view option : kOptions) {
        if (iequals(word, option)) {
            return true;
        }
    }
    return false;
}

// An absolute path of an existing file (as given, or with ".XBI" added as the name's completion
// adds it) is the file, not an option: only a word that is an option itself stays one.
bool is_absolute_file(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '/' || names_an_option(arg.substr(1))) {
        return false;
    }
    std::string name(arg);
    if (platform::find_file(name)) {
        return true;
    }
    complete_extension(name);
    return platform::find_file(name).has_value();
}

// The lines of a help text, First to Last in the catalogue; none takes an argument.
template <Msg First, Msg Last>
void show_lines() {
    static_assert([] {
        for (int n = static_cast<int>(First); n <= static_cast<int>(Last); ++n) {
            if (!takes_no_arguments(static_cast<Msg>(n))) {
                return false;
            }
        }
        return true;
    }());
    for (int n = static_cast<int>(First); n <= static_cast<int>(Last); ++n) {
        print(message_text(static_cast<Msg>(n)));
    }
}

}  // namespace

void answer_help_or_version(int argc, char** argv) {
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] == nullptr ? "" : argv[i];
        help = help || arg == "--help";
        version = version || arg == "--version";
    }
    if (!help && !version) {
        return;
    }
    if (version) {
        print_versions();
    } else {
        const std::optional<std::string> locale = locale_language();
        const bool german = locale && locale->starts_with("de");
        set_language(german ? 0 : 1);
        uint16_t appended = 0;
        const bool appended_mode =
            ReadKennung(platform::own_path(), appended) == 0 && appended != 0;
        print_usage(true, appended_mode, false, program_name_of(argc > 0 ? argv[0] : nullptr));
        print(german ? "\nHandbuch: man torv, man 5 torv.ini\n"
                     : "\nThe manual: man torv, man 5 torv.ini\n");
    }
    report_exit(kToolsModule, kNormalEnd, 0, nullptr);
}

std::string program_name_of(const char* first_word) {
    std::string_view word = first_word == nullptr ? std::string_view("torv") : first_word;
    const auto slash = word.find_last_of("/\\:");
    if (slash != std::string_view::npos) {
        word.remove_prefix(slash + 1);
    }
    const auto dot = word.find('.');
    return std::string(word.substr(0, dot));
}

void print_usage(bool long_text, bool appended_mode, bool syntax, const std::string& program_name) {
    if (appended_mode) {
        show<Msg::usage_appended>(HostText{program_name});
        show_lines<Msg::usage_appended_options, Msg::usage_appended_info_option>();
        if (long_text) {
            show_lines<Msg::usage_appended_long_help_option, Msg::usage_appended_step_phone_mode>();
        } else {
            show<Msg::usage_appended_short_help_option>();
        }
        return;
    }
    show<Msg::usage>(HostText{program_name});
    show_lines<Msg::usage_options, Msg::usage_info_option>();
    if (!long_text) {
        show<Msg::usage_short_help_option>();
        return;
    }
    show_lines<Msg::usage_long_help_option, Msg::usage_step_phone_mode>();
    if (syntax) {
        print_settings_syntax();
    }
}

void parse_command_line(CommandLine& line, int argc, char** argv, int xbi_mode) {
    line = CommandLine{};
    const std::string name = program_name_of(argc > 0 ? argv[0] : nullptr);
    const int count = argc - 1;
    if ((xbi_mode == 0 && count > 1) || (xbi_mode != 0 && count == 0)) {
        usage_exit(false, xbi_mode, false, name);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool option =
            !arg.empty() && (arg[0] == '/' || arg[0] == '-') && !is_absolute_file(arg);
        const bool emv_honoured = emv_active() && xbi_mode != 0;
        const char letter = arg.size() > 1 ? arg[1] : '\0';
        if (option && (letter != 'z' && letter != 'Z')) {
            const std::string_view word = arg.substr(1);
            switch (letter) {
                case '?':
                case 'H':
                case 'h':
                    usage_exit(true, xbi_mode, false, name);
                case 'I':
                case 'i':
                    line.show_info = 1;
                    continue;
                case 'N':
                case 'n':
                    if (xbi_mode != 0 && iequals(word, "NOCHECK")) {
                        line.check_phone = 0;
                    } else if (xbi_mode != 0 && iequals(word, "NOPATCH")) {
                        line.no_patch = 1;
                    }
                    continue;
                case 'S':
                case 's':
                    if (iequals(word, "SYNTAX")) {
                        usage_exit(true, xbi_mode, true, name);
                    }
                    continue;
                default:
                    usage_exit(false, xbi_mode, false, name);
            }
        }
        if (option && emv_honoured) {
            // -z wait: exactly "-z", the value and the file name.
            if (arg.size() > 2 || count != 3 || i + 1 >= argc) {
                emv_call_invalid();
            }
            const char* value_text = argv[++i];
            const std::optional<int> wait = emv_wait_of(value_text);
            if (wait) {
                set_emv_wait(*wait);
                print("\nWartezeit in ms: %d\n", *wait);
            } else {
                print("\nWartezeit %s ungueltig, nehme Standardzeit %d!\n", HostText{value_text},
                      0);
                set_emv_wait(0);
            }
            continue;
        }
        if (option) {
            continue;  // -z without the EMV test: the word is ignored
        }
        if (xbi_mode != 0 && line.name_given == 0) {
            line.xbi_name = std::string(arg);
            line.name_given = 1;
        } else {
            show<Msg::option_unknown_ignored>(HostText{arg});
        }
    }
}

void complete_xbi_name(std::string& name) {
    complete_extension(name);
    platform::File probe = platform::File::open_read(name);
    if (!probe.is_open()) {
        note_open_failure(probe);
        report_exit<Msg::xbi_file_not_found>(kToolsModule, kOperatorError, kExitXbiMissing,
                                             HostText{name});
    }
}

}  // namespace torv
