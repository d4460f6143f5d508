/*
 * Reads JSON text into a tree of Values and writes such a tree back as compact text. Reading is a
 * recursive descent by Parser, whose methods share one position in the text and return false at
 * the first error, upon which the whole result is dropped. Writing walks the tree with write_to
 * and sends each string and member name through quoted. Objects are kept as ordered lists of
 * pairs, so the order and even repeated names survive, and a lookup by name finds the last one.
 */
#include "json.h"

#include <charconv>
#include <cmath>

namespace station::json {
namespace {

// Events are objects holding objects; a results file nests four deep.
constexpr int kMaxDepth = 16;

// Puts six bits in each continuation byte and the rest in the first: 0xE9 becomes C3 A9, and
// 0x20AC becomes E2 82 AC. Surrogates are not checked here, so the caller has to replace them
// beforehand.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A parser for one text, used once through whole(). It holds a view, so the text must outlive it.
// After a false return the position and the output are left half done, and nothing goes back to
// try another reading.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    // Exactly one value is taken, with white space around it allowed. Anything else after it, as
    // in "1 2" or "truex", makes the whole text invalid.
    std::optional<Value> whole() {
        Value v;
        if (!value(v, 0)) {
            return std::nullopt;
        }
        skip_space();
        if (m_pos != m_text.size()) {
            return std::nullopt;
        }
        return v;
    }

private:
    void skip_space() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' ||
                                         m_text[m_pos] == '\n' || m_text[m_pos] == '\r')) {
            ++m_pos;
        }
    }
    // Skips white space even when `c` does not follow. word() does not skip any, which matters
    // inside numbers and strings, where a space is an error.
    bool take(char c) {
        skip_space();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        // substr shortens itself at the end of the text, so a remainder that is too short just
        // compares unequal. It would throw for a position past the end, which m_pos never reaches.
        if (m_text.substr(m_pos, w.size()) == w) {
            m_pos += w.size();
            return true;
        }
        return false;
    }

    bool value(Value& out, int depth) {
        // Bounds the recursion, so that deeply nested input is refused rather than using up the
        // stack. The outermost value has depth 0, so 17 brackets may open inside each other and
        // the 18th, at depth 17, fails.
        if (depth > kMaxDepth) {
            return false;
        }
        skip_space();
        if (m_pos >= m_text.size()) {
            return false;
        }
        switch (m_text[m_pos]) {
            case '{':
                return object(out, depth);
            case '[':
                return array(out, depth);
            case '"': {
                std::string s;
                if (!string(s)) {
                    return false;
                }
                out.data = std::move(s);
                return true;
            }
            case 't':
                // Set before the word is checked; a mismatch returns false and the value is then
                // discarded.
                out.data = true;
                return word("true");
            case 'f':
                out.data = false;
                return word("false");
            case 'n':
                out.data = nullptr;
                return word("null");
            default:
                // Any other character lands here too and fails for want of a digit.
                return number(out);
        }
    }

    bool object(Value& out, int depth) {
        // Steps over the brace that value() has seen but not consumed.
        ++m_pos;
        Object members;
        if (!take('}')) {
            do {
                // string() expects its quote at the current position, while take() and value()
                // skip white space themselves.
                skip_space();
                std::string name;
                Value v;
                // After a comma a name is required, so a trailing comma as in {"a":1,} fails here.
                if (!string(name) || !take(':') || !value(v, depth + 1)) {
                    return false;
                }
                // Repeated names are all kept; member() decides which one counts.
                members.emplace_back(std::move(name), std::move(v));
            } while (take(','));
            if (!take('}')) {
                return false;
            }
        }
        out.data = std::move(members);
        return true;
    }

    bool array(Value& out, int depth) {
        ++m_pos;
        Array items;
        if (!take(']')) {
            do {
                Value v;
                // In "[1,]" the value after the comma starts at ']' and fails as a number, so
                // trailing commas are refused here as well.
                if (!value(v, depth + 1)) {
                    return false;
                }
                items.push_back(std::move(v));
            } while (take(','));
            if (!take(']')) {
                return false;
            }
        }
        out.data = std::move(items);
        return true;
    }

    // Reads exactly four hex digits and moves on only if all are good. For an unsigned type
    // from_chars takes neither a sign nor "0x", and the check of `end` refuses "12G4", where it
    // stops after two.
    bool hex4(uint32_t& code) {
        if (m_pos + 4 > m_text.size()) {
            return false;
        }
        const char* first = m_text.data() + m_pos;
        const auto [end, ec] = std::from_chars(first, first + 4, code, 16);
        if (ec != std::errc{} || end != first + 4) {
            return false;
        }
        m_pos += 4;
        return true;
    }

    // Appends the decoded text to `out` and leaves the position after the closing quote. Bytes
    // from 0x80 up are copied without checking that they are UTF-8; quoted() deals with bad ones
    // when writing. A text that ends before the closing quote is an error.
    bool string(std::string& out) {
        if (m_pos >= m_text.size() || m_text[m_pos] != '"') {
            return false;
        }
        ++m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') {
                return true;
            }
            // JSON wants control characters escaped, so a raw newline or tab inside a string is
            // refused.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) {
                return false;
            }
            const char e = m_text[m_pos++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t code = 0;
                    if (!hex4(code)) {
                        return false;
                    }
                    // A high surrogate takes the low one that follows it; a lone one is U+FFFD.
                    if (code >= 0xD800 && code < 0xDC00 && word("\\u")) {
                        uint32_t low = 0;
                        if (!hex4(low)) {
                            return false;
                        }
                        if (low >= 0xDC00 && low < 0xE000) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            append_utf8(out, 0xFFFD);
                            code = low;
                        }
                    }
                    // Catches the surrogates still unpaired: a high one without an escape after
                    // it, or a low one that comes first. Combined pairs are at least 0x10000 and
                    // pass.
                    append_utf8(out, code >= 0xD800 && code < 0xE000 ? 0xFFFD : code);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    bool number(Value& out) {
        // The grammar first (from_chars would take "1." and "01"), then the value.
        const std::size_t start = m_pos;
        // Moves over a run of digits and returns how many there were, so that each part of the
        // number can insist on at least one.
        auto digits = [&] {
            const std::size_t from = m_pos;
            while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
                ++m_pos;
            }
            return m_pos - from;
        };
        // The minus sign is optional, so the result is not used. A leading plus is not taken and
        // fails at the digit count.
        word("-");
        const std::size_t int_start = m_pos;
        const std::size_t int_digits = digits();
        // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
        if (int_digits == 0 || (int_digits > 1 && m_text[int_start] == '0')) {
            return false;
        }
        if (word(".") && digits() == 0) {
            return false;
        }
        if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            ++m_pos;
            if (!word("+")) {
                word("-");
            }
            if (digits() == 0) {
                return false;
            }
        }
        double d = 0;
        const auto [end, ec] = std::from_chars(m_text.data() + start, m_text.data() + m_pos, d);
        // A number too large for a double, such as 1e999, is refused rather than becoming
        // infinity. The check of `end` makes sure that the conversion used just the characters the
        // grammar accepted.
        if (ec != std::errc{} || end != m_text.data() + m_pos || !std::isfinite(d)) {
            return false;
        }
        out.data = d;
        return true;
    }

    std::string_view m_text;
    // The next character to read; never beyond the size of the text.
    std::size_t m_pos = 0;
};

// The length of the UTF-8 sequence at `s[i]`, or 0 when none starts there.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // The index must be within the text. An ASCII byte gives 0 as well, so quoted() handles those
    // before it asks.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = 0;
    uint32_t min = 0;
    // C0 and C1 could only begin overlong forms of ASCII, and F5 and up would go past 0x10FFFF, so
    // neither counts as a first byte.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    // Keeps the payload bits of the first byte: five for two bytes (mask 0x1F), four for three
    // (0x0F), three for four (0x07).
    uint32_t code = c & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (b(i + k) & 0x3F);
    }
    // Refuses what has the right shape but is not valid: E0 80 80 decodes to 0, below the 0x800
    // that needs three bytes, and ED A0 80 decodes to the surrogate 0xD800.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
        return 0;
    }
    return n;
}

// Appends without any white space and calls itself for members and items. The kinds are tried in
// turn, and what is left must be an array, or std::get throws.
void write_to(std::string& out, const Value& value) {
    if (value.is_null()) {
        out += "null";
    } else if (const bool* b = value.boolean()) {
        out += *b ? "true" : "false";
    } else if (const double* d = value.number()) {
        char buffer[32];
        // Without a precision to_chars gives the shortest text that reads back as the same double,
        // so 81.0 is written "81" and 0.1 stays "0.1".
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
        out.append(buffer, ec == std::errc{} ? end : buffer);
    } else if (const std::string* s = value.string()) {
        out += quoted(*s);
    } else if (const Object* o = value.object()) {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : *o) {
            out += first ? "" : ",";
            first = false;
            out += quoted(name);
            out += ':';
            write_to(out, member);
        }
        out += '}';
    } else {
        out += '[';
        bool first = true;
        for (const Value& item : std::get<Array>(value.data)) {
            out += first ? "" : ",";
            first = false;
            write_to(out, item);
        }
        out += ']';
    }
}

}  // namespace

// Searches from the back, so that the last of several members with one name wins. The pointer
// leads into this Value and holds only while that is alive and unchanged. Null means no such
// member, or not an object at all.
const Value* Value::member(std::string_view name) const {
    const Object* o = object();
    if (o == nullptr) {
        return nullptr;
    }
    for (auto it = o->rbegin(); it != o->rend(); ++it) {
        if (it->first == name) {
            return &it->second;
        }
    }
    return nullptr;
}

// Takes a number only if it is whole and between `min` and `max`, both included: for 0 to 255, 81
// passes while 81.5 and 256 give nothing. A NaN is refused too, as it differs from its own floor.
std::optional<int64_t> Value::integer(int64_t min, int64_t max) const {
    const double* d = number();
    if (d == nullptr || *d != std::floor(*d) || *d < static_cast<double>(min) ||
        *d > static_cast<double>(max)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(*d);
}

std::optional<Value> parse(std::string_view text) {
    return Parser(text).whole();
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const std::size_t n = utf8_length(text, i); n != 0) {
            out.append(text.substr(i, n));
            // The whole sequence was copied, so the step of one byte at the end of the loop must
            // be skipped.
            i += n;
            continue;
        } else {
            // The bytes of U+FFFD, in place of one bad byte. Reading resumes at the very next
            // byte, so C3 followed by "(" gives U+FFFD and then "(".
            out += "\xEF\xBF\xBD";
        }
        ++i;
    }
    out += '"';
    return out;
}

// Adds no newline at the end; a caller that wants one appends it.
std::string write(const Value& value) {
    std::string out;
    write_to(out, value);
    return out;
}

}  // namespace station::json
