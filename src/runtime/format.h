#pragma once

// printf-style formatting of catalogue texts with typed arguments. A text is only ever a format
// when it is the program's own; anything from outside (a file name, a phone's text) is an
// argument. Conversions take their argument by kind, so a mismatch prints a marker rather than
// reading the wrong thing, and %n writes nothing.
//
// On the console, the text of %s and %c arguments is outside text: its control characters are
// made visible (visible_text.h). Arguments are code page 437, as the catalogue is, unless given
// as HostText: a file name, an argument word or an environment value, which the host gave in its
// own encoding and which goes out unchanged.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace torv {

// Text of the host: goes to the console as it is, without being taken for code page 437.
struct HostText {
    std::string_view text;
};

class FmtArg {
public:
    enum class Kind : uint8_t { Signed, Unsigned, Real, Text };

    template <typename T>
    requires std::is_integral_v<T> FmtArg(
        T value)  // NOLINT(google-explicit-constructor): arguments convert like printf's
        : m_kind(std::is_signed_v<T> ? Kind::Signed : Kind::Unsigned) {
        if constexpr (std::is_signed_v<T>) {
            m_signed = value;
        } else {
            m_unsigned = value;
        }
    }
    FmtArg(double value) : m_kind(Kind::Real), m_real(value) {}  // NOLINT
    FmtArg(const char* text)
        : m_kind(Kind::Text), m_text(text == nullptr ? "(null)" : text) {}          // NOLINT
    FmtArg(const std::string& text) : m_kind(Kind::Text), m_text(text) {}           // NOLINT
    FmtArg(std::string_view text) : m_kind(Kind::Text), m_text(text) {}             // NOLINT
    FmtArg(HostText text) : m_kind(Kind::Text), m_text(text.text), m_host(true) {}  // NOLINT

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] bool host_text() const { return m_host; }
    [[nodiscard]] int64_t as_signed() const;
    [[nodiscard]] uint64_t as_unsigned() const;
    [[nodiscard]] double as_real() const;
    [[nodiscard]] std::string_view text() const { return m_text; }

private:
    Kind m_kind;
    int64_t m_signed = 0;
    uint64_t m_unsigned = 0;
    double m_real = 0;
    std::string_view m_text;
    bool m_host = false;
};

// Formats like printf. Without a length modifier, or with l, integers are 32 bits wide (the
// program's long); ll gives 64 bits; h 16 bits.
[[nodiscard]] std::string format_text(std::string_view format, std::span<const FmtArg> args);

// Formatted text for the console, in pieces that know where they came from.
class ConsoleText {
public:
    enum class Origin : uint8_t {
        Own,      // the format and its numbers: the program's own code page 437 text
        Outside,  // %s and %c arguments in code page 437 (the XBI file, the phone)
        Host,     // %s arguments given as HostText
    };
    void add(Origin origin, std::string_view text);
    void reserve(std::size_t bytes) { m_bytes.reserve(bytes); }
    // The catalogue message the text was formatted from, or -1.
    [[nodiscard]] int message() const { return m_message; }
    void set_message(int number) { m_message = number; }
    // The bytes as formatted, outside text unchanged.
    [[nodiscard]] const std::string& bytes() const { return m_bytes; }
    [[nodiscard]] bool empty() const { return m_bytes.empty(); }

    // Calls `piece(origin, text)` for each stretch of text of one origin, in order.
    template <typename Piece>
    void for_each_piece(Piece&& piece) const {
        if (m_bytes.empty()) {
            return;
        }
        std::size_t begin = 0;
        for (const Stretch& s : m_earlier) {
            piece(s.origin, std::string_view(m_bytes).substr(begin, s.end - begin));
            begin = s.end;
        }
        piece(m_last, std::string_view(m_bytes).substr(begin));
    }

private:
    struct Stretch {
        Origin origin;
        std::size_t end;  // where the next one begins in the bytes
    };
    std::string m_bytes;
    // The stretches before the last, which is what most texts have only: one of own text.
    std::vector<Stretch> m_earlier;
    Origin m_last = Origin::Own;
    int m_message = -1;
};

// A text formatted from a catalogue message knows the message's number.
[[nodiscard]] ConsoleText format_console(std::string_view format, std::span<const FmtArg> args);
// Writes the text to standard output / standard error: own and outside text as code page 437,
// host text as it is; outside and host text with their control characters made visible.
void print_console(const ConsoleText& text);
void eprint_console(const ConsoleText& text);
// Hears of each catalogue message the console shows (print_console, eprint_console), with its
// number; null for none. Returns the previous one.
using ShownHook = void (*)(int number, const ConsoleText& text);
ShownHook set_shown_hook(ShownHook hook);

template <typename... Args>
[[nodiscard]] std::string format(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return format_text(format, {});
    } else {
        const FmtArg list[] = {FmtArg(args)...};
        return format_text(format, list);
    }
}

// Prints to standard output / standard error.
void print_text(std::string_view text);
void eprint_text(std::string_view text);

template <typename... Args>
[[nodiscard]] ConsoleText console_text(std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return format_console(format, {});
    } else {
        const FmtArg list[] = {FmtArg(args)...};
        return format_console(format, list);
    }
}

template <typename... Args>
void print(std::string_view fmt, const Args&... args) {
    print_console(console_text(fmt, args...));
}

template <typename... Args>
void eprint(std::string_view fmt, const Args&... args) {
    eprint_console(console_text(fmt, args...));
}

// The conversions of a format in order, each as written ("%02X", "%ld"); "%%" is not one.
[[nodiscard]] std::vector<std::string> conversions(std::string_view format);

}  // namespace torv
