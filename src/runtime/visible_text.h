#pragma once

// Text from outside the program (a file, an argument, the environment, the phone) made safe to
// show on a terminal: its control characters other than line feed, carriage return and tab are
// shown in caret notation (ESC as ^[, DEL as ^?), so that such a text cannot move the cursor,
// clear the screen, retitle the window or send the terminal a command. The C1 controls (80h to
// 9Fh), which some terminals take as commands too, are shown as M-^@ to M-^_ where `c1` says how
// the text carries them. Header-only: the companion tools use it without the rest.
//
// Two forms, one for each purpose: `visible_text` for a text shown as part of the program's own
// lines (caret notation, so that ordinary text stays as it is), and `quoted_text` for a value a
// tool lists or writes back as a C-style literal (in double quotes, every byte that is not
// printable ASCII escaped), which xbitool's header descriptions read again.

#include <string>
#include <string_view>

namespace torv {

enum class C1Controls {
    None,   // the text has none (code page 437 that goes out transcoded to UTF-8)
    Utf8,   // UTF-8 text: the code points U+0080 to U+009F
    Bytes,  // single-byte text: the bytes 80h to 9Fh
};

// Whether the byte at `i` is shown otherwise than as it is: a control character (but line feed,
// carriage return and tab), DEL, or the start of a C1 control as `c1` carries them.
inline bool shown_otherwise(std::string_view text, std::size_t i, C1Controls c1) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
        return false;  // printable ASCII, most of any text
    }
    if (b == '\n' || b == '\r' || b == '\t') {
        return false;
    }
    if (b < 0x20 || b == 0x7F) {
        return true;
    }
    if (c1 == C1Controls::Bytes) {
        return b >= 0x80 && b < 0xA0;
    }
    return c1 == C1Controls::Utf8 && b == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[i + 1]) < 0xA0;
}

inline std::string visible_text(std::string_view text, C1Controls c1 = C1Controls::None) {
    std::string out;
    out.reserve(text.size());
    std::size_t plain = 0;  // where the bytes shown as they are begin
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!shown_otherwise(text, i, c1)) {
            continue;
        }
        out.append(text, plain, i - plain);
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20) {
            out.push_back('^');
            out.push_back(static_cast<char>('@' + b));
        } else if (b == 0x7F) {
            out += "^?";
        } else if (c1 == C1Controls::Bytes) {
            out += "M-^";
            out.push_back(static_cast<char>('@' + (b - 0x80)));
        } else {  // a C1 control in UTF-8: C2h and its second byte
            out += "M-^";
            out.push_back(
                static_cast<char>('@' + (static_cast<unsigned char>(text[i + 1]) - 0x80)));
            ++i;
        }
        plain = i + 1;
    }
    out.append(text, plain);
    return out;
}

// The text in double quotes with '"' and '\\' escaped, line feed, carriage return and tab as \n,
// \r and \t, and any other byte below 20h or from 7Fh up as \xHH.
inline std::string quoted_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (b < 0x20 || b >= 0x7F) {
                    out += "\\x";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

}  // namespace torv
