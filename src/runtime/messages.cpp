#include "runtime/messages.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "platform/cp437.h"
#include "platform/files.h"
#include "platform/pc.h"
#include "runtime/format.h"

namespace torv {
namespace {

using catalogue::Int;
using catalogue::Real;
using catalogue::Text;

// The texts are kept readable in the source (UTF-8) and held in code page 437.
constexpr std::array<const char*, kMessageCount> kEnglishSource = {
#define MESSAGE(number, name, kinds, english, german) english,
#include "runtime/catalogue.def"
#undef MESSAGE
};
constexpr std::array<const char*, kMessageCount> kGermanSource = {
#define MESSAGE(number, name, kinds, english, german) german,
#include "runtime/catalogue.def"
#undef MESSAGE
};

// The rows are in the order of their numbers, without a gap.
constexpr int kNumbers[] = {
#define MESSAGE(number, name, kinds, english, german) (number),
#include "runtime/catalogue.def"
#undef MESSAGE
};
constexpr bool numbered_in_order() {
    for (int i = 0; i < kMessageCount; ++i) {
        if (kNumbers[i] != i) {
            return false;
        }
    }
    return true;
}
static_assert(numbered_in_order(), "catalogue.def: the rows must be numbered 0, 1, 2, ...");

// The kinds of the conversions of a catalogue text, as the formatter reads them; a text with a
// conversion the catalogue does not use (%n, %p, %*d, 64 bits) or a lone % has none.
enum class ArgKind : uint8_t { Int, Real, Text };
struct Conversions {
    bool valid = true;
    std::size_t count = 0;
    std::array<ArgKind, 8> kinds{};
};

constexpr Conversions conversion_kinds(std::string_view text) {
    constexpr std::string_view kFlags = "-+ #0";
    Conversions result;
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        ++i;
        while (i < text.size() && kFlags.find(text[i]) != std::string_view::npos) {
            ++i;
        }
        while (i < text.size() && is_digit(text[i])) {
            ++i;
        }
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && is_digit(text[i])) {
                ++i;
            }
        }
        if (i < text.size() && (text[i] == 'h' || text[i] == 'l')) {
            ++i;
        }
        if (i >= text.size()) {
            result.valid = false;
            return result;
        }
        ArgKind kind{};
        if (std::string_view("diouxXc").find(text[i]) != std::string_view::npos) {
            kind = ArgKind::Int;
        } else if (std::string_view("fFeEgGaA").find(text[i]) != std::string_view::npos) {
            kind = ArgKind::Real;
        } else if (text[i] == 's') {
            kind = ArgKind::Text;
        } else if (text[i] == '%' && text[i - 1] == '%') {
            continue;
        } else {
            result.valid = false;
            return result;
        }
        if (result.count == result.kinds.size()) {
            result.valid = false;
            return result;
        }
        result.kinds[result.count++] = kind;
    }
    return result;
}

template <typename Kind>
constexpr ArgKind kind_of() {
    if constexpr (std::is_same_v<Kind, catalogue::Int>) {
        return ArgKind::Int;
    } else if constexpr (std::is_same_v<Kind, catalogue::Real>) {
        return ArgKind::Real;
    } else {
        static_assert(std::is_same_v<Kind, catalogue::Text>, "argument kinds are Int, Real, Text");
        return ArgKind::Text;
    }
}

template <typename... Kinds>
constexpr bool conversions_are(void (*)(Kinds...), std::string_view text) {
    const Conversions found = conversion_kinds(text);
    const ArgKind declared[] = {kind_of<Kinds>()..., ArgKind::Int};
    if (!found.valid || found.count != sizeof...(Kinds)) {
        return false;
    }
    for (std::size_t i = 0; i < found.count; ++i) {
        if (found.kinds[i] != declared[i]) {
            return false;
        }
    }
    return true;
}

#define MESSAGE(number, name, kinds, english, german)                                    \
    static_assert(conversions_are(static_cast<void(*) kinds>(nullptr), english),         \
                  "catalogue.def: the English text of " #name " has other conversions"); \
    static_assert(conversions_are(static_cast<void(*) kinds>(nullptr), german),          \
                  "catalogue.def: the German text of " #name " has other conversions");
#include "runtime/catalogue.def"
#undef MESSAGE

using Table = std::array<std::string, kMessageCount>;

Table to_code_page(const std::array<const char*, kMessageCount>& source) {
    Table table;
    for (int i = 0; i < kMessageCount; ++i) {
        // Every text is checked by the catalogue tests; a character outside the code page would
        // show up there, not here.
        table[static_cast<std::size_t>(i)] =
            platform::utf8_to_cp437(source[static_cast<std::size_t>(i)]).value_or("?");
    }
    return table;
}

const Table& table_for(Language language) {
    static const Table english = to_code_page(kEnglishSource);
    static const Table german = to_code_page(kGermanSource);
    return language == Language::English ? english : german;
}

struct MessageState {
    Language current = Language::German;
    bool ansi = false;
    std::optional<bool> console;  // standard output is the console
    // The progress on a file or pipe: which, the tenth last written, and the last percentage.
    std::optional<Progress> progress;
    int progress_tenth = -1;
    uint32_t progress_percent = 0;
};

constexpr uint16_t kDeviceInfo = 0x4400;
constexpr uint16_t kStdoutHandle = 1;
constexpr uint16_t kCharacterDevice = 0x0080;
constexpr uint16_t kConsoleOutput = 0x0002;

MessageState& state() {
    static MessageState s;
    return s;
}

}  // namespace

const char* message_text(Language language, Msg message) {
    return table_for(language)[static_cast<std::size_t>(message)].c_str();
}

int catalogue_number(const char* text) {
    for (const Language language : {Language::English, Language::German}) {
        const auto& table = table_for(language);
        for (std::size_t n = 0; n < table.size(); ++n) {
            if (table[n].c_str() == text) {
                return static_cast<int>(n);
            }
        }
    }
    return -1;
}

const char* message_text(Msg message) {
    return message_text(state().current, message);
}

void set_language(int language) {
    state().current = language == 1 ? Language::English : Language::German;
}

Language current_language() {
    return state().current;
}

void detect_ansi() {
    platform::Regs regs;
    regs.ax = 0x1A00;
    platform::int86(0x2F, regs);
    state().ansi = regs.al() == 0xFF;
}

bool ansi_installed() {
    return state().ansi;
}

void ansi_print(const char* sequence) {
    if (state().ansi) {
        platform::console_write(platform::Stream::Out, sequence);
    }
}

bool output_is_console() {
    MessageState& s = state();
    if (!s.console) {
        platform::Regs regs;
        regs.ax = kDeviceInfo;
        regs.bx = kStdoutHandle;
        platform::int86(0x21, regs);
        s.console =
            !regs.carry && (regs.dx & kCharacterDevice) != 0 && (regs.dx & kConsoleOutput) != 0;
    }
    return *s.console;
}

void print_progress(Progress progress, std::string_view line, uint32_t percent) {
    if (output_is_console()) {
        print_text(line);
        return;
    }
    MessageState& s = state();
    if (s.progress != progress || percent < s.progress_percent) {
        s.progress = progress;
        s.progress_tenth = -1;
    }
    s.progress_percent = percent;
    const int tenth = static_cast<int>(std::min<uint32_t>(percent, 100) / 10);
    if (tenth <= s.progress_tenth) {
        return;
    }
    s.progress_tenth = tenth;
    while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) {
        line.remove_prefix(1);
    }
    std::string whole(line);
    whole += '\n';
    print_text(whole);
}

void note_open_failure(const platform::File& file) {
    if (file.is_open() || file.missing()) {
        return;
    }
    eprint("torv: cannot open %s: %s\n", HostText{platform::shown_path(file.path())},
           platform::describe_file_error(file.error()));
}

void reset_messages() {
    state() = {};
}

}  // namespace torv
