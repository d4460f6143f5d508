#include "config/ini_scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "runtime/format.h"
#include "runtime/keys.h"

namespace torv::ini {
namespace {

constexpr char kCtrlZ = '\x1A';

// Scans never look further than this: a token that reaches it has overflowed the buffer.
constexpr std::size_t kScanLimit = kTokenBufferSize + 1;

struct Keyword {
    std::string_view word;
    TokenKind kind;
    bool retired;  // MODUS and TRACEFILE: no longer used, they end the input with a notice
};

constexpr Keyword kKeywords[] = {
    {"TEST_SW", TokenKind::TestSw, false},
    {"BAUDRATE", TokenKind::Baudrate, false},
    {"DOUBLERATE", TokenKind::DoubleRate, false},
    {"COM", TokenKind::Com, false},
    {"YES", TokenKind::Yes, false},
    {"NO", TokenKind::No, false},
    {"BOT_FILES", TokenKind::BotFiles, false},
    {"FASTBOOT", TokenKind::FastBoot, false},
    {"SWITCH_ON", TokenKind::SwitchOn, false},
    {"LANGUAGE", TokenKind::Language, false},
    {"ENGLISH", TokenKind::English, false},
    {"DEUTSCH", TokenKind::Deutsch, false},
    {"IGNITION", TokenKind::Ignition, false},
    {"MANUAL", TokenKind::Manual, false},
    {"AUTOMATIC", TokenKind::Automatic, false},
    {"COM_IRQ", TokenKind::ComIrq, false},
    {"COM_ADRESS", TokenKind::ComAdress, false},
    {"WE_TYP", TokenKind::WeTyp, false},
    {"WE_LOW", TokenKind::WeLow, false},
    {"WE_HIGH", TokenKind::WeHigh, false},
    {"WE_UNUSED", TokenKind::WeUnused, false},
    {"WE_EPLIX", TokenKind::WeEplix, false},
    {"WE_EPLIXLOW", TokenKind::WeEplixLow, false},
    {"WE_EPLIXHIGH", TokenKind::WeEplixHigh, false},
    {"WE_EPLIXOLDLOW", TokenKind::WeEplixOldLow, false},
    {"WE_EPLIXOLDHIGH", TokenKind::WeEplixOldHigh, false},
    {"ASIC_TYP", TokenKind::AsicTyp, false},
    {"LINDHAVEN", TokenKind::Lindhaven, false},
    {"MOSBRUCK", TokenKind::Mosbruck, false},
    {"EXT_ERROR_INFO", TokenKind::ExtErrorInfo, false},
    {"IGNORE_WIN", TokenKind::IgnoreWin, false},
    {"SIMULATE_FLASH", TokenKind::SimulateFlash, false},
    {"WITH_FLASH", TokenKind::WithFlash, false},
    {"CHECK_FILE", TokenKind::CheckFile, false},
    {"TRACEMODUS", TokenKind::TraceModus, false},
    {"TO_FILE", TokenKind::ToFile, false},
    {"SERIAL", TokenKind::Serial, false},
    {"DISABLED", TokenKind::Disabled, false},
    {"TRACELEVEL", TokenKind::TraceLevel, false},
    {"TRACEGROUP", TokenKind::TraceGroup, false},
    {"TRACEPORT", TokenKind::TracePort, false},
    {"TRACERATE", TokenKind::TraceRate, false},
    {"EMVTEST", TokenKind::EmvTest, false},
    {"CHECKBOOTBOX", TokenKind::CheckBootBox, false},
    {"IGNORE_NT", TokenKind::IgnoreNt, false},
    {"VERIFY", TokenKind::Verify, false},
    {"AUTO", TokenKind::Auto, false},
    {"MODUS", TokenKind::End, true},
    {"TRACEFILE", TokenKind::End, true},
};

static_assert(std::size(kKeywords) <= 64, "the keywords by first letter fit one mask");

// For each character, the keywords that begin with it (bit i: kKeywords[i]): a character no
// keyword begins with is passed over at once.
constexpr std::array<uint64_t, 256> kKeywordsByFirst = [] {
    std::array<uint64_t, 256> masks{};
    for (std::size_t i = 0; i < std::size(kKeywords); ++i) {
        masks[static_cast<unsigned char>(kKeywords[i].word[0])] |= uint64_t{1} << i;
    }
    return masks;
}();

// The scanner's rules, in the order that decides between matches of equal length.
enum class Rule : uint8_t {
    WhiteSpace,
    Comment,
    SingleChar,
    Decimal,
    Hexadecimal,
    Binary,
    String,
    Keyword,
    Unknown,
};

// What one rule makes of the input at the current position: how many characters it accepts as
// a token (0: none), how many the scanner reads while the rule can still match, and whether it
// then reads one more (the character, or the end of the file, that does not fit).
struct Match {
    std::size_t accept = 0;
    std::size_t reach = 0;
    bool reads_on = false;
};

char upper(char c) {
    return static_cast<char>(ascii_upper(c));
}

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'F');
}

bool is_binary_digit(char c) {
    return c == '0' || c == '1';
}

// Characters from `from` on that satisfy `fits`, counted up to the scan limit.
template <typename Pred>
std::size_t run_of(std::string_view s, std::size_t from, Pred fits) {
    std::size_t n = from;
    while (n < s.size() && n < kScanLimit && fits(s[n])) {
        ++n;
    }
    return n - from;
}

// A token closed by the character `end` after an opening of `open` characters: a comment up to
// its line feed, a string up to its closing quote.
Match closed_by(std::string_view s, std::size_t open, char end) {
    const std::size_t limit = std::min(s.size(), kScanLimit);
    for (std::size_t i = open; i < limit; ++i) {
        if (s[i] == end) {
            return {i + 1, i + 1, false};
        }
    }
    // Still open: the scanner reads on to the limit or to the end of the file.
    return {0, limit, true};
}

Match match_rule(Rule rule, std::string_view s) {
    const char c = s[0];
    switch (rule) {
        case Rule::WhiteSpace: {
            const std::size_t n = run_of(s, 0, is_white);
            return n == 0 ? Match{} : Match{n, n, true};
        }
        case Rule::Comment:
            if (c != '/') {
                return {};
            }
            if (s.size() < 2 || s[1] != '/') {
                return {0, 1, true};
            }
            return closed_by(s, 2, '\n');
        case Rule::SingleChar:
            if (c == ',' || c == ':' || c == '=' || c == '{' || c == '}') {
                return {1, 1, false};
            }
            return {};
        case Rule::Decimal: {
            const std::size_t n = run_of(s, 0, is_digit);
            return n == 0 ? Match{} : Match{n, n, true};
        }
        case Rule::Hexadecimal: {
            if (c != '0') {
                return {};
            }
            if (s.size() < 2 || s[1] != 'X') {
                return {0, 1, true};
            }
            const std::size_t n = run_of(s, 2, is_hex_digit);
            return {n == 0 ? 0 : 2 + n, 2 + n, true};
        }
        case Rule::Binary: {
            if (c != '%') {
                return {};
            }
            const std::size_t n = run_of(s, 1, is_binary_digit);
            return {n == 0 ? 0 : 1 + n, 1 + n, true};
        }
        case Rule::String:
            if (c != '"') {
                return {};
            }
            return closed_by(s, 1, '"');
        case Rule::Keyword: {
            Match m;
            // Only the keywords that begin with the character have anything in common with it.
            for (uint64_t left = kKeywordsByFirst[static_cast<unsigned char>(c)]; left != 0;
                 left &= left - 1) {
                const Keyword& k = kKeywords[std::countr_zero(left)];
                const std::size_t common = static_cast<std::size_t>(
                    std::mismatch(k.word.begin(), k.word.end(), s.begin(), s.end()).first -
                    k.word.begin());
                if (common == k.word.size()) {
                    m.accept = std::max(m.accept, common);
                }
                // The scanner has read `common` characters that still lead to this keyword and
                // reads another while the keyword is longer.
                const bool longer = k.word.size() > common;
                if (common > m.reach) {
                    m.reach = common;
                    m.reads_on = longer;
                } else if (common == m.reach) {
                    m.reads_on = m.reads_on || longer;
                }
            }
            return m;
        }
        case Rule::Unknown:
            return {1, 1, false};
    }
    return {};
}

constexpr Rule kRules[] = {Rule::WhiteSpace, Rule::Comment,     Rule::SingleChar,
                           Rule::Decimal,    Rule::Hexadecimal, Rule::Binary,
                           Rule::String,     Rule::Keyword,     Rule::Unknown};

// Base-10 value of the digits; beyond the 32-bit range it stays at the largest value.
int32_t decimal_value(std::string_view digits) {
    int64_t value = 0;
    for (const char d : digits) {
        value = std::min<int64_t>(value * 10 + (d - '0'), std::numeric_limits<int32_t>::max());
    }
    return static_cast<int32_t>(value);
}

// Value of hexadecimal or binary digits as 32 bits; beyond them it stays at all bits set.
int32_t based_value(std::string_view digits, unsigned base) {
    uint64_t value = 0;
    for (const char d : digits) {
        const unsigned digit = is_digit(d) ? unsigned(d - '0') : unsigned(d - 'A' + 10);
        value = std::min<uint64_t>(value * base + digit, std::numeric_limits<uint32_t>::max());
    }
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

std::string text_mode(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == kCtrlZ) {
            break;
        }
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            continue;
        }
        text.push_back(c);
    }
    return text;
}

Scanner::Scanner(std::string_view text) : m_text(text) {
    std::transform(m_text.begin(), m_text.end(), m_text.begin(), upper);
}

bool Scanner::next(Token& token) {
    for (;;) {
        token = Token{};
        token.line = m_line;
        if (m_ended || m_pos >= m_text.size()) {
            return true;
        }
        const std::string_view rest = std::string_view(m_text).substr(m_pos);

        // The longest match wins, the earlier rule on equal length. The buffer holds every
        // character read on the way, including the one that ended the token.
        Rule rule = Rule::Unknown;
        Match best;
        std::size_t reach = 0;
        bool reads_on = false;
        for (const Rule r : kRules) {
            const Match m = match_rule(r, rest);
            if (m.accept > best.accept) {
                best = m;
                rule = r;
            }
            if (m.reach > reach) {
                reach = m.reach;
                reads_on = m.reads_on;
            } else if (m.reach == reach) {
                reads_on = reads_on || m.reads_on;
            }
        }
        if (reach + (reads_on ? 1 : 0) > kTokenBufferSize) {
            eprint("yylex: %s\n", "Token buffer overflow");
            return false;
        }

        const std::string_view lexeme = rest.substr(0, best.accept);
        m_pos += best.accept;
        m_line += static_cast<int>(std::count(lexeme.begin(), lexeme.end(), '\n'));

        switch (rule) {
            case Rule::WhiteSpace:
            case Rule::Comment:
                continue;
            case Rule::Unknown:
                eprint("Zeile %d: Unbekanntes Zeichen\n", token.line);
                continue;
            case Rule::SingleChar:
                token.kind = lexeme[0] == ','   ? TokenKind::Comma
                             : lexeme[0] == ':' ? TokenKind::Colon
                             : lexeme[0] == '=' ? TokenKind::Equals
                             : lexeme[0] == '{' ? TokenKind::OpenBrace
                                                : TokenKind::CloseBrace;
                return true;
            case Rule::Decimal:
                token.kind = TokenKind::Decimal;
                token.number = decimal_value(lexeme);
                return true;
            case Rule::Hexadecimal:
                token.kind = TokenKind::BasedNumber;
                token.number = based_value(lexeme.substr(2), 16);
                return true;
            case Rule::Binary:
                token.kind = TokenKind::BasedNumber;
                token.number = based_value(lexeme.substr(1), 2);
                return true;
            case Rule::String:
                token.kind = TokenKind::String;
                token.text = std::string(lexeme.substr(1, lexeme.size() - 2));
                return true;
            case Rule::Keyword:
                for (const Keyword& k : kKeywords) {
                    if (k.word == lexeme) {
                        if (k.retired) {
                            print(
                                "Please Erase Line %s in TORV.INI, is no longer "
                                "needed/supported.\n",
                                k.word);
                            m_ended = true;
                        }
                        token.kind = k.kind;
                        return true;
                    }
                }
                break;
        }
        return true;  // not reached: every keyword match names a keyword
    }
}

}  // namespace torv::ini
