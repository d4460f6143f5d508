#pragma once

// The TORV.INI scanner: upper-cased input cut into tokens by the longest match, with the
// original program's 100-character token buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torv::ini {

enum class TokenKind : uint8_t {
    End,  // end of the input, or a retired keyword
    Comma,
    Colon,
    Equals,
    OpenBrace,
    CloseBrace,
    Decimal,      // 123
    BasedNumber,  // 0x7B, %1111011
    String,       // "..." (value without the quotes)
    // Keywords.
    TestSw,
    Baudrate,
    DoubleRate,
    Com,
    Yes,
    No,
    BotFiles,
    FastBoot,
    SwitchOn,
    Language,
    English,
    Deutsch,
    Ignition,
    Manual,
    Automatic,
    ComIrq,
    ComAdress,
    WeTyp,
    WeLow,
    WeHigh,
    WeUnused,
    WeEplix,
    WeEplixLow,
    WeEplixHigh,
    WeEplixOldLow,
    WeEplixOldHigh,
    AsicTyp,
    Lindhaven,
    Mosbruck,
    ExtErrorInfo,
    IgnoreWin,
    SimulateFlash,
    WithFlash,
    CheckFile,
    TraceModus,
    ToFile,
    Serial,
    Disabled,
    TraceLevel,
    TraceGroup,
    TracePort,
    TraceRate,
    EmvTest,
    CheckBootBox,
    IgnoreNt,
    Verify,
    Auto,
};

struct Token {
    TokenKind kind = TokenKind::End;
    int line = 1;        // the line the token begins on
    int32_t number = 0;  // Decimal and BasedNumber
    std::string text;    // String
};

// The most characters the token buffer holds. A token that ends on a character of its own (the
// closing quote of a string, the line feed of a comment) may be this long; one that ends only
// when the next character does not fit it (white space, numbers, keywords) has that character in
// the buffer as well and may be one shorter.
constexpr std::size_t kTokenBufferSize = 100;

// Settings text as DOS reads a file in text mode: carriage return and line feed become a line
// feed, and a Ctrl-Z ends the text.
[[nodiscard]] std::string text_mode(std::string_view raw);

class Scanner {
public:
    // `text` as read from the file; the scanner works on its upper-case form.
    explicit Scanner(std::string_view text);

    // The next token. White space and comments are skipped; an unknown character is reported
    // on the error stream and skipped; MODUS and TRACEFILE print their notice and end the
    // input. Returns false, with nothing consumed, when a token overflows the buffer (the
    // overflow is reported on the error stream).
    [[nodiscard]] bool next(Token& token);

    // The line the next token begins on.
    [[nodiscard]] int line() const { return m_line; }

private:
    std::string m_text;
    std::size_t m_pos = 0;
    int m_line = 1;
    bool m_ended = false;
};

}  // namespace torv::ini
