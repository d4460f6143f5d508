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

// The texts are kept readable in the source (UTF-8) and held in code page 437.
constexpr std::array<const char*, kMessageCount> kEnglishSource = {
#include "runtime/catalogue_en.inc"
};
constexpr std::array<const char*, kMessageCount> kGermanSource = {
#include "runtime/catalogue_de.inc"
};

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

const char* message_text(Language language, int number) {
    return table_for(language)[static_cast<std::size_t>(number)].c_str();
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

const char* get_message(int number) {
    return message_text(state().current, number);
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
    eprint("torv: cannot open %s: %s\n", HostText{file.path()},
           platform::describe_file_error(file.error()));
}

void reset_messages() {
    state() = {};
}

}  // namespace torv
