#pragma once

// The message catalogue: 207 operator texts in English and German, by number, and the console's
// colour sequences. Texts are printf formats in code page 437.

#include <cstdint>
#include <string_view>

namespace platform {
class File;
}

namespace torv {

constexpr int kMessageCount = 207;

enum class Language : int { German = 0, English = 1 };

// The text of a message in the current language. Numbers are 0..206; callers pass no other.
[[nodiscard]] const char* get_message(int number);
// The number of the message whose catalogue text (in either language) `text` is, or -1 for any
// other text.
[[nodiscard]] int catalogue_number(const char* text);
// English for 1, German for every other value.
void set_language(int language);
[[nodiscard]] Language current_language();
// The text of a message in a given language, whatever is current.
[[nodiscard]] const char* message_text(Language language, int number);

// Asks DOS whether the ANSI console driver is installed (interrupt 2Fh, AX = 1A00h) and keeps the
// answer.
void detect_ansi();
[[nodiscard]] bool ansi_installed();
// Prints an escape sequence, only when the ANSI driver is installed.
void ansi_print(const char* sequence);

// The progress shown with progress lines.
enum class Progress : uint8_t { DataCheck, Transmission };

// A progress line (its text begins with a carriage return). On the console it is printed as it
// is, so that each line overwrites the one before. When standard output is a file or a pipe, the
// lines of one progress are written as whole lines, the first of each tenth of `percent` only;
// another progress, or a smaller percentage than the last, begins anew.
void print_progress(Progress progress, std::string_view line, uint32_t percent);
// Asks DOS whether standard output is the console (IOCTL 4400h on handle 1), once.
[[nodiscard]] bool output_is_console();

// The colour sequences in use.
namespace ansi {
inline constexpr const char* kBrightRed = "\033[31;1m";
inline constexpr const char* kRed = "\033[31m";
inline constexpr const char* kBold = "\033[1m";
inline constexpr const char* kBrightYellow = "\033[33;1m";
inline constexpr const char* kBrightCyan = "\033[36;1m";
inline constexpr const char* kBrightBlue = "\033[34;1m";
inline constexpr const char* kReset = "\033[0m";
}  // namespace ansi

// One line on the error stream for a file that is there but could not be opened, naming it and
// the reason ("torv: cannot open ./TORV.INI: permission denied"); nothing for one that is not
// there, which the caller's own message reports.
void note_open_failure(const platform::File& file);

// Back to the start-up state: German, no ANSI driver, the console not yet asked about.
void reset_messages();

}  // namespace torv
