#include "runtime/messages.h"

#include <array>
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
};

MessageState& state() {
    static MessageState s;
    return s;
}

}  // namespace

const char* message_text(Language language, int number) {
    return table_for(language)[static_cast<std::size_t>(number)].c_str();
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
