#include "runtime/format.h"

#include <cstdio>

#include "platform/pc.h"
#include "runtime/messages.h"
#include "runtime/visible_text.h"

namespace torv {
namespace {

ShownHook g_shown_hook = nullptr;

struct Conversion {
    std::string flags;
    int width = -1;
    int precision = -1;
    std::string length;
    char conversion = 0;
    std::size_t end = 0;  // index after the conversion letter
    bool width_star = false;
    bool precision_star = false;
};

constexpr std::string_view kFlags = "-+ #0";
constexpr std::string_view kLengths = "hlLqjzt";
constexpr std::string_view kConversions = "diouxXcsfFeEgGaApn%";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Parses the conversion that starts at format[pos] == '%'; false when it is not a whole one.
bool parse(std::string_view format, std::size_t pos, Conversion& conv) {
    std::size_t i = pos + 1;
    while (i < format.size() && kFlags.find(format[i]) != std::string_view::npos) {
        conv.flags.push_back(format[i++]);
    }
    if (i < format.size() && format[i] == '*') {
        conv.width_star = true;
        ++i;
    } else if (i < format.size() && is_digit(format[i])) {
        conv.width = 0;
        while (i < format.size() && is_digit(format[i])) {
            conv.width = conv.width * 10 + (format[i++] - '0');
            if (conv.width > 1000) {
                conv.width = 1000;
            }
        }
    }
    if (i < format.size() && format[i] == '.') {
        ++i;
        conv.precision = 0;
        if (i < format.size() && format[i] == '*') {
            conv.precision_star = true;
            ++i;
        } else {
            while (i < format.size() && is_digit(format[i])) {
                conv.precision = conv.precision * 10 + (format[i++] - '0');
                if (conv.precision > 1000) {
                    conv.precision = 1000;
                }
            }
        }
    }
    while (i < format.size() && kLengths.find(format[i]) != std::string_view::npos) {
        conv.length.push_back(format[i++]);
    }
    if (i >= format.size() || kConversions.find(format[i]) == std::string_view::npos) {
        return false;
    }
    conv.conversion = format[i];
    conv.end = i + 1;
    return true;
}

std::string c_format(const Conversion& conv, std::string_view length) {
    std::string f = "%" + conv.flags;
    if (conv.width >= 0) {
        f += std::to_string(conv.width);
    }
    if (conv.precision >= 0) {
        f += '.';
        f += std::to_string(conv.precision);
    }
    f += length;
    f.push_back(conv.conversion);
    return f;
}

template <typename T>
void append(std::string& out, const std::string& c_fmt, T value) {
    char buffer[1100];
    const int n = std::snprintf(buffer, sizeof buffer, c_fmt.c_str(), value);
    if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n)
                                                                       : sizeof buffer - 1);
    }
}

int64_t narrow_signed(int64_t v, std::string_view length) {
    if (length == "hh") {
        return static_cast<int8_t>(v);
    }
    if (length == "h") {
        return static_cast<int16_t>(v);
    }
    if (length == "ll" || length == "j" || length == "z" || length == "t" || length == "q") {
        return v;
    }
    return static_cast<int32_t>(v);
}

uint64_t narrow_unsigned(uint64_t v, std::string_view length) {
    if (length == "hh") {
        return static_cast<uint8_t>(v);
    }
    if (length == "h") {
        return static_cast<uint16_t>(v);
    }
    if (length == "ll" || length == "j" || length == "z" || length == "t" || length == "q") {
        return v;
    }
    return static_cast<uint32_t>(v);
}

// Formats into `out`, which takes the pieces with their origin: add(origin, text).
template <typename Out>
void format_into(std::string_view format, std::span<const FmtArg> args, Out& out) {
    using Origin = ConsoleText::Origin;
    std::string number;  // the text of one numeric conversion
    std::size_t next_arg = 0;
    auto take = [&]() -> const FmtArg* {
        return next_arg < args.size() ? &args[next_arg++] : nullptr;
    };

    for (std::size_t i = 0; i < format.size();) {
        if (format[i] != '%') {
            const std::size_t stop = format.find('%', i);
            const std::size_t end = stop == std::string_view::npos ? format.size() : stop;
            out.add(Origin::Own, format.substr(i, end - i));
            i = end;
            continue;
        }
        Conversion conv;
        if (!parse(format, i, conv)) {
            out.add(Origin::Own, "%");
            ++i;
            continue;
        }
        i = conv.end;
        if (conv.conversion == '%') {
            out.add(Origin::Own, "%");
            continue;
        }
        if (conv.width_star) {
            const FmtArg* w = take();
            conv.width = w ? static_cast<int>(std::min<int64_t>(w->as_signed(), 1000)) : 0;
            if (conv.width < 0) {
                conv.flags.push_back('-');
                conv.width = -conv.width;
            }
        }
        if (conv.precision_star) {
            const FmtArg* p = take();
            conv.precision = p ? static_cast<int>(std::min<int64_t>(p->as_signed(), 1000)) : -1;
        }
        const FmtArg* arg = take();
        if (conv.conversion == 'n') {
            continue;  // writes nothing, prints nothing
        }
        if (arg == nullptr) {
            continue;
        }
        number.clear();
        switch (conv.conversion) {
            case 'd':
            case 'i':
                if (arg->kind() == FmtArg::Kind::Text) {
                    out.add(Origin::Own, "?");
                } else {
                    append(number, c_format(conv, "ll"),
                           static_cast<long long>(narrow_signed(arg->as_signed(), conv.length)));
                    out.add(Origin::Own, number);
                }
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X':
            case 'p':
                if (arg->kind() == FmtArg::Kind::Text) {
                    out.add(Origin::Own, "?");
                } else {
                    Conversion s = conv;
                    if (s.conversion == 'p') {
                        s.conversion = 'X';
                    }
                    append(number, c_format(s, "ll"),
                           static_cast<unsigned long long>(
                               narrow_unsigned(arg->as_unsigned(), conv.length)));
                    out.add(Origin::Own, number);
                }
                break;
            case 'c':
                if (arg->kind() == FmtArg::Kind::Text) {
                    out.add(Origin::Own, "?");
                } else {
                    // A character of outside text (the XBI file's information text, the phone's).
                    append(number, c_format(conv, ""),
                           static_cast<int>(static_cast<unsigned char>(arg->as_unsigned())));
                    out.add(Origin::Outside, number);
                }
                break;
            case 's':
                if (arg->kind() != FmtArg::Kind::Text) {
                    out.add(Origin::Own, "?");
                } else {
                    // The text may hold any byte, including a zero: pad and cut by hand.
                    std::string_view text = arg->text();
                    if (conv.precision >= 0 &&
                        text.size() > static_cast<std::size_t>(conv.precision)) {
                        text = text.substr(0, static_cast<std::size_t>(conv.precision));
                    }
                    const std::size_t width =
                        conv.width > 0 ? static_cast<std::size_t>(conv.width) : 0;
                    const std::size_t pad = width > text.size() ? width - text.size() : 0;
                    const bool left = conv.flags.find('-') != std::string::npos;
                    const std::string padding(pad, ' ');
                    if (!left) {
                        out.add(Origin::Own, padding);
                    }
                    out.add(arg->host_text() ? Origin::Host : Origin::Outside, text);
                    if (left) {
                        out.add(Origin::Own, padding);
                    }
                }
                break;
            default:  // the real conversions
                if (arg->kind() == FmtArg::Kind::Text) {
                    out.add(Origin::Own, "?");
                } else {
                    append(number, c_format(conv, ""), arg->as_real());
                    out.add(Origin::Own, number);
                }
        }
    }
}

// The pieces put together, whatever their origin.
struct Joined {
    std::string text;
    void add(ConsoleText::Origin /*origin*/, std::string_view piece) { text.append(piece); }
};

// What the console shows of each piece.
void write_console(platform::Stream stream, const ConsoleText& text) {
    using Origin = ConsoleText::Origin;
    const bool utf8 = platform::console_utf8();
    text.for_each_piece([&](Origin origin, std::string_view piece) {
        switch (origin) {
            case Origin::Own:
                platform::console_write(stream, piece);
                break;
            case Origin::Outside:
                platform::console_write(
                    stream, visible_text(piece, utf8 ? C1Controls::None : C1Controls::Bytes));
                break;
            case Origin::Host:
                platform::console_write_host(
                    stream, visible_text(piece, utf8 ? C1Controls::Utf8 : C1Controls::Bytes));
                break;
        }
    });
}

}  // namespace

int64_t FmtArg::as_signed() const {
    switch (m_kind) {
        case Kind::Signed:
            return m_signed;
        case Kind::Unsigned:
            return static_cast<int64_t>(m_unsigned);
        case Kind::Real:
            return static_cast<int64_t>(m_real);
        default:
            return 0;
    }
}

uint64_t FmtArg::as_unsigned() const {
    switch (m_kind) {
        case Kind::Signed:
            return static_cast<uint64_t>(m_signed);
        case Kind::Unsigned:
            return m_unsigned;
        case Kind::Real:
            return static_cast<uint64_t>(static_cast<int64_t>(m_real));
        default:
            return 0;
    }
}

double FmtArg::as_real() const {
    switch (m_kind) {
        case Kind::Signed:
            return static_cast<double>(m_signed);
        case Kind::Unsigned:
            return static_cast<double>(m_unsigned);
        case Kind::Real:
            return m_real;
        default:
            return 0;
    }
}

std::string format_text(std::string_view format, std::span<const FmtArg> args) {
    Joined joined;
    joined.text.reserve(format.size() + 16);
    format_into(format, args, joined);
    return joined.text;
}

void ConsoleText::add(Origin origin, std::string_view text) {
    if (text.empty()) {
        return;
    }
    if (m_bytes.empty()) {
        m_last = origin;
    } else if (origin != m_last) {
        if (m_earlier.empty()) {
            m_earlier.reserve(2);  // own text, an argument, own text again
        }
        m_earlier.push_back({m_last, m_bytes.size()});
        m_last = origin;
    }
    m_bytes.append(text);
}

namespace {

void show(platform::Stream stream, const ConsoleText& text) {
    write_console(stream, text);
    if (g_shown_hook != nullptr && text.message() >= 0) {
        g_shown_hook(text.message(), text);
    }
}

}  // namespace

ConsoleText format_console(std::string_view format, std::span<const FmtArg> args) {
    ConsoleText text;
    // Room for the format and a number or two: as a rule one allocation, none for a short text.
    text.reserve(format.size() + 8);
    format_into(format, args, text);
    text.set_message(catalogue_number(format.data()));
    return text;
}

void print_console(const ConsoleText& text) {
    show(platform::Stream::Out, text);
}

void eprint_console(const ConsoleText& text) {
    show(platform::Stream::Err, text);
}

ShownHook set_shown_hook(ShownHook hook) {
    const ShownHook previous = g_shown_hook;
    g_shown_hook = hook;
    return previous;
}

std::vector<std::string> conversions(std::string_view format) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        Conversion conv;
        if (!parse(format, i, conv)) {
            continue;
        }
        if (conv.conversion != '%') {
            list.emplace_back(format.substr(i, conv.end - i));
        }
        i = conv.end - 1;
    }
    return list;
}

void print_text(std::string_view text) {
    platform::console_write(platform::Stream::Out, text);
}

void eprint_text(std::string_view text) {
    platform::console_write(platform::Stream::Err, text);
}

}  // namespace torv
