#pragma once

// The message catalogue: the operator texts in English and German, each by its name (Msg), and
// the console's colour sequences. Texts are printf formats in code page 437.
//
// The catalogue is one table, runtime/catalogue.def: a row per message with its number, its name,
// the kinds of its arguments and the two texts. The enumeration, the two tables and each
// message's argument kinds are all made from it when compiling, and so is the check that the two
// texts have the conversions the kinds say. A message is shown by name with its arguments,
// show<Msg::ini_file_name>(HostText{path}); a call whose arguments do not fit the kinds (one too
// many, a text for a number, a real for an integer, a 64-bit integer) does not compile.
//
// Adding a message: append its row to catalogue.def with the next number; nothing else changes.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/format.h"

namespace platform {
class File;
}

namespace torv {

// The messages; the value is the message's number.
enum class Msg : int {
#define MESSAGE(number, name, kinds, english, german) name = (number),
#include "runtime/catalogue.def"
#undef MESSAGE
};

namespace catalogue {

// The kinds of arguments a message takes, as its conversions say.
struct Int {};   // d i o u x X c: an integer of at most 32 bits, either signedness
struct Real {};  // f e g a: a floating-point number
struct Text {};  // s: text, the program's own or outside (HostText for the host's)

template <typename Kind, typename T>
inline constexpr bool kFits = false;
template <typename T>
inline constexpr bool kFits<Int, T> =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= sizeof(int32_t);
template <typename T>
inline constexpr bool kFits<Real, T> = std::is_floating_point_v<T>;
template <typename T>
inline constexpr bool kFits<Text, T> =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, HostText>;

// The argument kinds of each message, as a function type: void(Int, Text).
template <Msg M>
struct Signature;
#define MESSAGE(number, name, kinds, english, german) \
    template <>                                       \
    struct Signature<Msg::name> {                     \
        using type = void kinds;                      \
    };
#include "runtime/catalogue.def"
#undef MESSAGE

template <typename Function, typename... Args>
struct Takes : std::false_type {};
template <typename... Kinds, typename... Args>
requires(sizeof...(Kinds) == sizeof...(Args)) struct Takes<void(Kinds...), Args...>
    : std::bool_constant<(kFits<Kinds, std::decay_t<Args>> && ...)> {
};

template <typename Function>
inline constexpr std::size_t kArity = 0;
template <typename... Kinds>
inline constexpr std::size_t kArity<void(Kinds...)> = sizeof...(Kinds);

inline constexpr std::size_t kArgumentCounts[] = {
#define MESSAGE(number, name, kinds, english, german) kArity<void kinds>,
#include "runtime/catalogue.def"
#undef MESSAGE
};

}  // namespace catalogue

// Message M takes exactly these arguments, each of its kind.
template <Msg M, typename... Args>
concept MessageArgs = catalogue::Takes<typename catalogue::Signature<M>::type, Args...>::value;

inline constexpr int kMessageCount = static_cast<int>(std::size(catalogue::kArgumentCounts));

// Whether a message takes no arguments (its text is shown as it stands but for %%).
[[nodiscard]] constexpr bool takes_no_arguments(Msg message) {
    return catalogue::kArgumentCounts[static_cast<std::size_t>(message)] == 0;
}

enum class Language : int { German = 0, English = 1 };

// The number of the message whose catalogue text (in either language) `text` is, or -1 for any
// other text.
[[nodiscard]] int catalogue_number(const char* text);
// English for 1, German for every other value.
void set_language(int language);
[[nodiscard]] Language current_language();
// The text of a message, its format unfilled, in the current language / a given language.
[[nodiscard]] const char* message_text(Msg message);
[[nodiscard]] const char* message_text(Language language, Msg message);

// A message in the current language with its arguments, to standard output / as text.
template <Msg M, typename... Args>
requires MessageArgs<M, Args...>
void show(const Args&... args) {
    print(message_text(M), args...);
}
template <Msg M, typename... Args>
requires MessageArgs<M, Args...>
[[nodiscard]] std::string message(const Args&... args) {
    return format(message_text(M), args...);
}

// Asks DOS whether the ANSI console driver is installed (interrupt 2Fh, AX = 1A00h) and keeps the
// answer.
void detect_ansi();
[[nodiscard]] bool ansi_installed();
// Prints an escape sequence, only when the ANSI driver is installed.
void ansi_print(const char* sequence);

// The progress shown with progress lines.
enum class Progress : uint8_t { DataCheck, Transmission, Readback };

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
