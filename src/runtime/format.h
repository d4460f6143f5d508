#pragma once

// printf-style formatting of catalogue texts with typed arguments. A text is only ever a format
// when it is the program's own; anything from outside (a file name, a phone's text) is an
// argument. Conversions take their argument by kind, so a mismatch prints a marker rather than
// reading the wrong thing, and %n writes nothing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace torv {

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
        : m_kind(Kind::Text), m_text(text == nullptr ? "(null)" : text) {}  // NOLINT
    FmtArg(const std::string& text) : m_kind(Kind::Text), m_text(text) {}   // NOLINT
    FmtArg(std::string_view text) : m_kind(Kind::Text), m_text(text) {}     // NOLINT

    [[nodiscard]] Kind kind() const { return m_kind; }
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
};

// Formats like printf. Without a length modifier, or with l, integers are 32 bits wide (the
// program's long); ll gives 64 bits; h 16 bits.
[[nodiscard]] std::string format_text(std::string_view format, std::span<const FmtArg> args);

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
void print(std::string_view fmt, const Args&... args) {
    print_text(format(fmt, args...));
}

template <typename... Args>
void eprint(std::string_view fmt, const Args&... args) {
    eprint_text(format(fmt, args...));
}

// The conversions of a format in order, each as written ("%02X", "%ld"); "%%" is not one.
[[nodiscard]] std::vector<std::string> conversions(std::string_view format);

}  // namespace torv
