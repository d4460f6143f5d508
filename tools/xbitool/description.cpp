#include "description.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "runtime/visible_text.h"
#include "tool.h"

namespace xbitool {
namespace {

using torv::Scrambling;
using torv::XbiHeader;
using Bytes = std::vector<uint8_t>;

// Thrown while a value is read or stored. It knows neither file nor line; parse_description
// catches it and adds the source, line number and field name before failing.
struct ParseError {
    std::string message;
};

// The tokens of a value: bare words or "quoted" texts with escapes, numbers, hexadecimal bytes.
class Tokens {
public:
    // Keeps only a view, so the text behind the value must outlive the object. Each read removes
    // what it consumed from the front of m_rest.
    explicit Tokens(std::string_view value) : m_rest(value) {}

    // Skips blanks before looking, so trailing spaces or tabs do not count as another token.
    bool done() {
        skip();
        return m_rest.empty();
    }
    // Setters call this after their last token, so that surplus input is an error and not silently
    // dropped. With "svn = 5 6" the number read is 5 and the remaining "6" is reported.
    void expect_end() {
        if (!done()) {
            throw ParseError{"unexpected \"" + std::string(m_rest) + "\" after the value"};
        }
    }
    // The whole value as one text: a quoted text, or the rest of the line as it stands.
    std::string text() {
        // Only the quoted form understands escapes; in a bare text a backslash or an inner quote
        // is an ordinary character. A missing value gives an empty text here, whereas word()
        // rejects it.
        skip();
        if (!m_rest.empty() && m_rest.front() == '"') {
            std::string t = quoted_token();
            expect_end();
            return t;
        }
        std::string t(m_rest);
        m_rest = {};
        return t;
    }
    std::string word() {
        skip();
        if (m_rest.empty()) {
            throw ParseError{"a value is missing"};
        }
        // Quoting lets a word contain blanks, or be empty, which a bare word cannot.
        if (m_rest.front() == '"') {
            return quoted_token();
        }
        // find_first_of gives npos when no blank follows; min turns that into the end of the
        // value, so the last word is taken whole.
        const std::size_t end = std::min(m_rest.find_first_of(" \t"), m_rest.size());
        std::string w(m_rest.substr(0, end));
        m_rest.remove_prefix(end);
        return w;
    }
    // Reads one word as decimal, or as hexadecimal after 0x or 0X, and accepts values up to and
    // including max. "0x1F" gives 31. A lone "0x" is too short for the prefix test, so it is read
    // as decimal and fails at the x.
    uint64_t number(uint64_t max) {
        const std::string w = word();
        uint64_t value = 0;
        std::size_t at = 0;
        int base = 10;
        if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
            base = 16;
            at = 2;
        }
        // Catches the empty word that "" yields, which would otherwise pass the loop untouched and
        // count as 0.
        if (at == w.size()) {
            throw ParseError{"\"" + w + "\" is not a number"};
        }
        for (; at < w.size(); ++at) {
            const int digit = digit_value(w[at]);
            // digit_value also knows the letters a to f, so the comparison with the base is what
            // keeps them out of decimal numbers.
            if (digit < 0 || digit >= base) {
                throw ParseError{"\"" + w + "\" is not a number"};
            }
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
            // Checking after each digit keeps the sum from wrapping: before the next step value is
            // at most max, and the limits used in this file are no larger than 0xFFFFFFFF, so one
            // more digit fits easily in 64 bits. With max 255, "256" goes 2, 25, 256 and stops
            // there.
            if (value > max) {
                throw ParseError{w + " is larger than " + std::to_string(max)};
            }
        }
        return value;
    }
    // Consumes all remaining words and joins their bytes, so "0a0b 0c" and "0a 0b 0c" both give
    // three bytes. Digits stand without a 0x prefix. An empty value gives no bytes and is no
    // error.
    Bytes hex_bytes() {
        Bytes out;
        while (!done()) {
            const std::string w = word();
            // Each word must hold whole bytes by itself; a byte cannot be split by a blank. The
            // check also keeps w[i + 1] below in range.
            if (w.size() % 2 != 0) {
                throw ParseError{"\"" + w + "\" is not a sequence of hexadecimal bytes"};
            }
            for (std::size_t i = 0; i < w.size(); i += 2) {
                const int hi = digit_value(w[i]);
                const int lo = digit_value(w[i + 1]);
                if (hi < 0 || hi > 15 || lo < 0 || lo > 15) {
                    throw ParseError{"\"" + w + "\" is not a sequence of hexadecimal bytes"};
                }
                out.push_back(static_cast<uint8_t>(hi * 16 + lo));
            }
        }
        return out;
    }

private:
    static int digit_value(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        // The mark for "not a digit" in any base; callers test for a negative result before using
        // the value.
        return -1;
    }
    void skip() {
        while (!m_rest.empty() && (m_rest.front() == ' ' || m_rest.front() == '\t')) {
            m_rest.remove_prefix(1);
        }
    }
    // Expects m_rest to start with the opening quote, which it drops unchecked. On return m_rest
    // begins just after the closing quote, so more tokens can follow.
    std::string quoted_token() {
        m_rest.remove_prefix(1);
        std::string out;
        while (!m_rest.empty()) {
            const char c = m_rest.front();
            m_rest.remove_prefix(1);
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the very last character has nothing to escape; leaving the loop
            // reports it as a missing closing quote.
            if (m_rest.empty()) {
                break;
            }
            const char e = m_rest.front();
            m_rest.remove_prefix(1);
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case '\\':
                case '"':
                    out += e;
                    break;
                case 'x': {
                    // The size is tested before indexing, as the value may end right after \x.
                    // Exactly two digits are taken, so "\x414" means the byte 0x41 followed by the
                    // character 4.
                    const int hi = m_rest.size() >= 2 ? digit_value(m_rest[0]) : -1;
                    const int lo = m_rest.size() >= 2 ? digit_value(m_rest[1]) : -1;
                    if (hi < 0 || hi > 15 || lo < 0 || lo > 15) {
                        throw ParseError{"\\x needs two hexadecimal digits"};
                    }
                    out += static_cast<char>(hi * 16 + lo);
                    m_rest.remove_prefix(2);
                    break;
                }
                default:
                    throw ParseError{std::string("unknown escape \\") + e};
            }
        }
        throw ParseError{"the quoted text has no closing \""};
    }

    std::string_view m_rest;
};

// Stores a zero-terminated text in a fixed array. The capacity includes the terminator, so an
// array of 9 takes at most 8 characters. Text that is too long is refused, not cut.
void put_text(char* field, std::size_t capacity, const std::string& text) {
    // An escape such as \x00 can put a zero byte in the text. The writing and printing code finds
    // the end of these fields by the terminator, so everything after the zero would be lost.
    if (text.find('\0') != std::string::npos) {
        throw ParseError{"a text cannot hold a zero byte"};
    }
    if (text.size() > capacity - 1) {
        throw ParseError{"at most " + std::to_string(capacity - 1) + " characters fit (this is " +
                         std::to_string(text.size()) + ")"};
    }
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
}

// For fields that keep their length beside the data: the full capacity is usable, no terminator is
// added and zero bytes are allowed.
Bytes bytes_of(const std::string& text, std::size_t capacity) {
    if (text.size() > capacity) {
        throw ParseError{"at most " + std::to_string(capacity) + " bytes fit (this is " +
                         std::to_string(text.size()) + ")"};
    }
    return Bytes(text.begin(), text.end());
}

using Setter = std::function<void(XbiHeader&, Tokens&)>;

// One line of the field table. Fields with the same tag are written together in one group. A
// repeatable field may be given many times, with its setter appending an entry; any other is
// refused the second time.
struct Field {
    std::string_view name;
    uint8_t tag;  // the record the field is written in
    bool repeatable;
    Setter set;
};

// N is deduced from the member array, so the length limit follows the declaration in XbiHeader by
// itself.
template <std::size_t N>
Setter text_field(char (XbiHeader::*field)[N]) {
    return [field](XbiHeader& h, Tokens& t) { put_text(h.*field, N, t.text()); };
}

// max is the largest value the record has room for, which can be less than T holds: write_group
// cuts asic_type to one byte, so its limit is 0xFF. The cast to T loses nothing as long as max
// fits T.
template <typename T>
Setter number_field(T XbiHeader::*field, uint64_t max) {
    return [field, max](XbiHeader& h, Tokens& t) {
        h.*field = static_cast<T>(t.number(max));
        t.expect_end();
    };
}

// Versions in hundredths go out as two bytes, a and b with a x 100 + b.
constexpr uint64_t kMaxVersion = 255 * 100 + 99;

// The table ties each name to its record tag and setter. Each tag used here needs a case in
// write_group; without one the field would be accepted but nothing written for it. The table is
// built on the first call and then reused.
const std::vector<Field>& fields() {
    using torv::LibInfo;
    static const std::vector<Field> table = {
        {"xbi_version", torv::kTagXbiVersion, false,
         number_field(&XbiHeader::xbi_version, kMaxVersion)},
        {"required_tool_version", torv::kTagRequiredToolVersion, false,
         number_field(&XbiHeader::required_tool_version, kMaxVersion)},
        {"sw_date", torv::kTagSwDateTime, false, text_field(&XbiHeader::sw_date)},
        {"sw_time", torv::kTagSwDateTime, false, text_field(&XbiHeader::sw_time)},
        {"date2", torv::kTagDateTime2, false, text_field(&XbiHeader::date2)},
        {"time2", torv::kTagDateTime2, false, text_field(&XbiHeader::time2)},
        {"text22", torv::kTagText22, false, text_field(&XbiHeader::text22)},
        {"text23", torv::kTagText23, false, text_field(&XbiHeader::text23)},
        {"lg", torv::kTagLg, false, text_field(&XbiHeader::lg)},
        {"svn", torv::kTagSvn, false, number_field(&XbiHeader::svn, 0xFFFF)},
        {"value27", torv::kTagValue27, false, number_field(&XbiHeader::value27, 0xFFFFFFFF)},
        {"value39", torv::kTagValue39, false, number_field(&XbiHeader::value39, 0xFFFFFFFF)},
        {"date_stamp_address", torv::kTagDateStampAddress, false,
         number_field(&XbiHeader::date_stamp_address, 0xFFFFFFFF)},
        {"value36", torv::kTagValue36, false, number_field(&XbiHeader::value36, 0xFFFF)},
        {"flash_size_needed", torv::kTagFlashSizeNeeded, false,
         number_field(&XbiHeader::flash_size_needed, 0xFFFFFFFF)},
        {"locater_entry", torv::kTagLocaterEntry, true,
         [](XbiHeader& h, Tokens& t) {
             torv::LocaterEntry e;
             // Reads one number for each element of values, so a line with too few numbers fails
             // with "a value is missing". The entry joins the header only after expect_end has
             // found nothing left over.
             for (uint16_t& v : e.values) {
                 v = static_cast<uint16_t>(t.number(0xFFFF));
             }
             t.expect_end();
             h.locater_entries.push_back(e);
         }},
        {"info_text", torv::kTagInfoTextPiece, false,
         [](XbiHeader& h, Tokens& t) {
             const Bytes text = bytes_of(t.text(), torv::kXbiMaxInfoText);
             // The bytes and their length must be set together, because write_group cuts the
             // pieces by info_text_length and not by the size of the vector.
             h.info_text = text;
             h.info_text_length = static_cast<uint32_t>(text.size());
         }},
        {"mobile", torv::kTagMobile, false, text_field(&XbiHeader::mobile)},
        {"text41", torv::kTagText41, false, text_field(&XbiHeader::text41)},
        {"text42", torv::kTagText42, false, text_field(&XbiHeader::text42)},
        {"sw_type", torv::kTagSwType, false, number_field(&XbiHeader::sw_type, 0xFF)},
        {"erase_area", torv::kTagEraseArea, true,
         [](XbiHeader& h, Tokens& t) {
             torv::EraseArea a;
             a.first = static_cast<uint32_t>(t.number(0xFFFFFFFF));
             a.second = static_cast<uint32_t>(t.number(0xFFFFFFFF));
             t.expect_end();
             h.erase_areas.push_back(a);
         }},
        {"lib_info", torv::kTagLibInfoFirst, true,
         [](XbiHeader& h, Tokens& t) {
             LibInfo e;
             // Read with word(), not text(), because a second part may follow on the line. A part
             // that contains blanks therefore has to be quoted.
             const Bytes first = bytes_of(t.word(), LibInfo::kFirstSize);
             std::copy(first.begin(), first.end(), e.first.begin());
             e.first_length = static_cast<uint8_t>(first.size());
             if (!t.done()) {
                 const Bytes second = bytes_of(t.word(), LibInfo::kSecondSize);
                 std::copy(second.begin(), second.end(), e.second.begin());
                 e.second_length = static_cast<uint8_t>(second.size());
                 // closed records that a second part was given, even an empty one: a line ending
                 // in "" sets it with second_length 0, and the second record is then written with
                 // no payload.
                 e.closed = true;
             }
             t.expect_end();
             h.lib_info.push_back(e);
         }},
        {"asic_type", torv::kTagAsicType, false, number_field(&XbiHeader::asic_type, 0xFF)},
        {"we_type", torv::kTagWeType, false, number_field(&XbiHeader::we_type, 0xFF)},
        {"value51", torv::kTagValue51, false, number_field(&XbiHeader::value51, 0xFFFF)},
        {"boot_family", torv::kTagBootFamily, false, number_field(&XbiHeader::boot_family, 0xFF)},
        {"no_ignition_test", torv::kTagNoIgnitionTest, false,
         number_field(&XbiHeader::no_ignition_test, 0xFF)},
        {"split_values", torv::kTagSplitValues, false,
         [](XbiHeader& h, Tokens& t) {
             for (uint32_t& v : h.split_values) {
                 v = static_cast<uint32_t>(t.number(0xFFFFFFFF));
             }
             t.expect_end();
         }},
        {"split_id", torv::kTagSplitId, false, number_field(&XbiHeader::split_id, 0xFFFFFFFF)},
        {"split_id_address", torv::kTagSplitId, false,
         number_field(&XbiHeader::split_id_address, 0xFFFFFFFF)},
        {"alignment_type", torv::kTagAlignmentType, false,
         number_field(&XbiHeader::alignment_type, 0xFFFF)},
        {"compression_type", torv::kTagCompressionType, false,
         number_field(&XbiHeader::compression_type, 0xFF)},
        {"compression_word1", torv::kTagCompression, false,
         number_field(&XbiHeader::compression_word1, 0xFFFF)},
        {"compression_ratio", torv::kTagCompression, false,
         number_field(&XbiHeader::compression_ratio, 0xFFFF)},
        {"compression_word3", torv::kTagCompression, false,
         number_field(&XbiHeader::compression_word3, 0xFFFF)},
        {"compression_word4", torv::kTagCompression, false,
         number_field(&XbiHeader::compression_word4, 0xFFFF)},
        {"compression_word5", torv::kTagCompression, false,
         number_field(&XbiHeader::compression_word5, 0xFFFF)},
        {"compression_byte1", torv::kTagCompression, false,
         number_field(&XbiHeader::compression_byte1, 0xFF)},
        {"compression_byte2", torv::kTagCompression, false,
         number_field(&XbiHeader::compression_byte2, 0xFF)},
        {"text59a", torv::kTagText59, false, text_field(&XbiHeader::text59a)},
        {"text59b", torv::kTagText59, false, text_field(&XbiHeader::text59b)},
        {"text60a", torv::kTagText60, false, text_field(&XbiHeader::text60a)},
        {"text60b", torv::kTagText60, false, text_field(&XbiHeader::text60b)},
        {"text61", torv::kTagText61, false, text_field(&XbiHeader::text61)},
        {"text62", torv::kTagText62, false, text_field(&XbiHeader::text62)},
        {"add_map_info", torv::kTagMapInfoSize, false,
         [](XbiHeader& h, Tokens& t) {
             const Bytes bytes = t.hex_bytes();
             // The size goes out in a 16-bit record, so a longer block could not be announced
             // correctly.
             if (bytes.size() > 0xFFFF) {
                 throw ParseError{"at most 65535 bytes of map information fit"};
             }
             h.add_map_info = bytes;
             h.add_map_info_size = static_cast<uint16_t>(bytes.size());
             // Marks the bytes as whole, which is what makes describe print them as a field
             // instead of a remark.
             h.add_map_info_complete = 1;
         }},
    };
    return table;
}

// --- writing --------------------------------------------------------------------------------

void put_record(Bytes& out, uint8_t tag, const Bytes& payload) {
    const auto length = static_cast<uint8_t>(payload.size() + 1);
    // The check byte is the XOR of FE, length, tag and payload, without the two leading FF bytes.
    // For tag 01 and payload 12 34 the length is 03: FE ^ 03 ^ 01 = FC, then ^ 12 = EE, then ^ 34
    // = DA.
    uint8_t check = 0xFE ^ length ^ tag;
    out.insert(out.end(), {0xFF, 0xFF, 0xFE, length, tag});
    for (const uint8_t b : payload) {
        out.push_back(b);
        check ^= b;
    }
    out.push_back(check);
}

// High byte first, whatever the byte order of the host: 0x1234 becomes 12 34. Bits above the lower
// 16 are dropped.
Bytes be16(uint32_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Joins payload parts in the order they stand in the expression. The left side is taken by value,
// so a chain of + extends temporaries and leaves its operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Collects finished records in one buffer. It holds the key by reference, so the key must outlive
// the writer. The per-version mode is chosen once by header_records and applies to the texts that
// are not fixed to full scrambling.
class RecordWriter {
public:
    RecordWriter(const torv::XbiKey& key, Scrambling per_version)
        : m_key(key), m_per_version(per_version) {}

    void record(uint8_t tag, const Bytes& payload) { put_record(m_out, tag, payload); }
    // The payload is a copy because it is changed in place. Scrambling comes before framing, so
    // the check byte covers the bytes as they are written.
    void scrambled(uint8_t tag, Bytes payload, Scrambling s) {
        torv::descramble(payload, m_key, s);  // scrambling is the same operation
        record(tag, payload);
    }
    void text(uint8_t tag, const char* text, Scrambling s) {
        scrambled(tag, Bytes(text, text + std::strlen(text)), s);
    }
    void per_version_text(uint8_t tag, const char* t) { text(tag, t, m_per_version); }
    // Builds a payload of fixed size with a at offset 0, a blank at offset 8 and b from offset 9.
    // With "01.02.03" and "12:00" the texts fill bytes 0 to 7 and 9 to 13. Places not filled stay
    // zero, and the whole payload, zeros included, is scrambled.
    void date_time(uint8_t tag, const char* a, const char* b, Scrambling s) {
        Bytes payload(torv::kXbiDateTimePayload, 0);
        std::copy(a, a + std::strlen(a), payload.begin());
        payload[8] = ' ';
        std::copy(b, b + std::strlen(b), payload.begin() + 9);
        scrambled(tag, payload, s);
    }
    void version(uint8_t tag, uint16_t v) {
        // Version 1234 goes out as the bytes 12 and 34, in decimal hundreds and remainder.
        // kMaxVersion, 25599, gives 255 and 99, the most this form can hold.
        record(tag, {static_cast<uint8_t>(v / 100), static_cast<uint8_t>(v % 100)});
    }
    [[nodiscard]] Scrambling per_version() const { return m_per_version; }
    [[nodiscard]] Bytes& bytes() { return m_out; }

private:
    const torv::XbiKey& m_key;
    Scrambling m_per_version;
    Bytes m_out;
};

// Writes everything that belongs to one tag, which may be several records. Fields of the group
// that the description did not set go out with the value the header already has. Texts use either
// the per-version mode or Full, depending on the tag; numbers are written unscrambled.
void write_group(RecordWriter& w, const XbiHeader& h, uint8_t tag) {
    using namespace torv;
    const Scrambling pv = w.per_version();
    switch (tag) {
        case kTagXbiVersion:
            w.version(tag, h.xbi_version);
            break;
        case kTagRequiredToolVersion:
            w.version(tag, h.required_tool_version);
            break;
        case kTagSwDateTime:
            w.date_time(tag, h.sw_date, h.sw_time, pv);
            break;
        case kTagDateTime2:
            w.date_time(tag, h.date2, h.time2, pv);
            break;
        case kTagLocaterEntry:
            for (const LocaterEntry& e : h.locater_entries) {
                w.record(tag, be16(e.values[0]) + be16(e.values[1]) + be16(e.values[2]) +
                                  be16(e.values[3]));
            }
            // An empty record closes the entries. It is written once after the last entry, not
            // after each.
            w.record(kTagLocaterList, {});
            break;
        case kTagText22:
            w.per_version_text(tag, h.text22);
            break;
        case kTagText23:
            w.per_version_text(tag, h.text23);
            break;
        case kTagLg:
            w.per_version_text(tag, h.lg);
            break;
        case kTagMobile:
            w.per_version_text(tag, h.mobile);
            break;
        case kTagText41:
            w.per_version_text(tag, h.text41);
            break;
        case kTagText42:
            w.per_version_text(tag, h.text42);
            break;
        case kTagValue27:
            w.record(tag, be32(h.value27));
            break;
        case kTagValue39:
            w.record(tag, be32(h.value39));
            break;
        case kTagDateStampAddress:
            w.record(tag, be32(h.date_stamp_address));
            break;
        case kTagFlashSizeNeeded:
            w.record(tag, be32(h.flash_size_needed));
            break;
        case kTagSvn:
            w.record(tag, be16(h.svn));
            break;
        case kTagValue36:
            w.record(tag, be16(h.value36));
            break;
        case kTagValue51:
            w.record(tag, be16(h.value51));
            break;
        case kTagAlignmentType:
            w.record(tag, be16(h.alignment_type));
            break;
        case kTagInfoTextPiece: {
            // The total length goes first, then the pieces, then an empty end record. At 63 bytes
            // a piece, a text of 100 bytes goes out as 63 and 37, each piece scrambled separately.
            // An empty text gives only the size and end records.
            w.record(kTagInfoTextSize, be32(h.info_text_length));
            for (std::size_t at = 0; at < h.info_text_length; at += kXbiMaxPayload) {
                const std::size_t n =
                    std::min<std::size_t>(kXbiMaxPayload, h.info_text_length - at);
                w.scrambled(tag, Bytes(h.info_text.begin() + at, h.info_text.begin() + at + n), pv);
            }
            w.record(kTagInfoTextEnd, {});
            break;
        }
        case kTagLibInfoFirst:
            for (const LibInfo& e : h.lib_info) {
                // Just the used part of each fixed array is written; the record length carries
                // first_length and second_length.
                w.scrambled(tag, Bytes(e.first.begin(), e.first.begin() + e.first_length),
                            Scrambling::Full);
                if (e.closed) {
                    w.scrambled(kTagLibInfoSecond,
                                Bytes(e.second.begin(), e.second.begin() + e.second_length),
                                Scrambling::Full);
                }
            }
            break;
        case kTagEraseArea:
            for (const EraseArea& a : h.erase_areas) {
                w.record(tag, be32(a.first) + be32(a.second));
            }
            break;
        case kTagAsicType:
            w.record(tag, {static_cast<uint8_t>(h.asic_type)});
            break;
        case kTagWeType:
            w.record(tag, {static_cast<uint8_t>(h.we_type)});
            break;
        case kTagBootFamily:
            w.record(tag, {static_cast<uint8_t>(h.boot_family)});
            break;
        case kTagNoIgnitionTest:
            w.record(tag, {static_cast<uint8_t>(h.no_ignition_test)});
            break;
        case kTagCompressionType:
            w.record(tag, {static_cast<uint8_t>(h.compression_type)});
            break;
        case kTagSwType:
            w.record(tag, {static_cast<uint8_t>(h.sw_type)});
            break;
        case kTagSplitValues:
            w.record(tag, be32(h.split_values[0]) + be32(h.split_values[1]) +
                              be32(h.split_values[2]) + be32(h.split_values[3]));
            break;
        case kTagSplitId:
            // The address comes before the id in the record, the reverse of the order in the field
            // table and in describe.
            w.record(tag, be32(h.split_id_address) + be32(h.split_id));
            break;
        case kTagCompression:
            // The order here is the record layout: two words, two single bytes, then three words,
            // 12 bytes in all. It differs from the order of the field table, so take care when
            // changing either.
            w.record(tag, be16(h.compression_word1) + be16(h.compression_ratio) +
                              Bytes{static_cast<uint8_t>(h.compression_byte1),
                                    static_cast<uint8_t>(h.compression_byte2)} +
                              be16(h.compression_word3) + be16(h.compression_word4) +
                              be16(h.compression_word5));
            break;
        case kTagText59:
            w.date_time(tag, h.text59a, h.text59b, Scrambling::Full);
            break;
        case kTagText60:
            w.date_time(tag, h.text60a, h.text60b, Scrambling::Full);
            break;
        case kTagText61:
            w.text(tag, h.text61, Scrambling::Full);
            break;
        case kTagText62:
            w.text(tag, h.text62, Scrambling::Full);
            break;
        case kTagMapInfoSize:
            // Laid out like the info text, with size, pieces and an empty end record, but the
            // pieces are not scrambled.
            w.record(tag, be16(h.add_map_info_size));
            for (std::size_t at = 0; at < h.add_map_info.size(); at += kXbiMaxPayload) {
                const std::size_t n = std::min(kXbiMaxPayload, h.add_map_info.size() - at);
                w.record(kTagMapInfoPiece,
                         Bytes(h.add_map_info.begin() + at, h.add_map_info.begin() + at + n));
            }
            w.record(kTagMapInfoEnd, {});
            break;
        default:
            break;
    }
}

// --- printing -------------------------------------------------------------------------------

std::string number(uint64_t value) {
    return std::to_string(value);
}

// Produces the form hex_bytes reads, two lower-case digits a byte with blanks between: 0A FF
// becomes "0a ff". No bytes give an empty string.
std::string bytes_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace

// Reads the text line by line and fails with kUsage at the first bad line, so no partly read
// description is returned. The result holds the field values in header, the raw payloads in
// raw_records, and in order the sequence in which header_records must write them.
Description parse_description(std::string_view text, const std::string& source) {
    Description d;
    // The keys are views of names in the static field table, so they stay valid. The line number
    // kept is used in the message about a repeated field.
    std::map<std::string_view, int> seen;  // field name -> line
    // Tags that already have a place in d.order.
    std::map<uint8_t, bool> groups;
    int line_number = 0;
    while (!text.empty()) {
        ++line_number;
        // The last line may lack a newline: find then gives npos, and both min calls hold the cut
        // at the end of the text, so the loop ends.
        const std::size_t eol = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(std::min(eol + 1, text.size()));
        // Accepts lines ending in CR LF. The CR has to go before the blanks are trimmed, as it
        // would otherwise shield blanks in front of it.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        // A # starts a comment only as the first character of the trimmed line; later in a line it
        // is part of the value.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        auto where = [&] { return source + ":" + std::to_string(line_number) + ": "; };
        // The name ends at the first =, so a value may itself contain that character.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            fail(kUsage, where() + "expected \"field = value\"");
        }
        std::string_view name = line.substr(0, equals);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
            name.remove_suffix(1);
        }
        Tokens value(line.substr(equals + 1));
        try {
            // A raw record is its tag followed by payload bytes: "record = 0x10 01 02" means tag
            // 16 with the payload 01 02. It may be repeated, is not checked against the named
            // fields, and is later framed without scrambling.
            if (name == "record") {
                const auto tag = static_cast<uint8_t>(value.number(0xFF));
                const Bytes payload = value.hex_bytes();
                if (payload.size() > torv::kXbiMaxPayload) {
                    throw ParseError{"a record carries at most 63 payload bytes"};
                }
                d.raw_records.push_back(payload);
                // The index ties this place in the order to its payload. header_records tells raw
                // items from field groups by comparing raw with SIZE_MAX.
                d.order.push_back({tag, d.raw_records.size() - 1});
                continue;
            }
            const auto& table = fields();
            const auto field = std::find_if(table.begin(), table.end(),
                                            [&](const Field& f) { return f.name == name; });
            if (field == table.end()) {
                throw ParseError{"there is no header field \"" + std::string(name) + "\""};
            }
            if (!field->repeatable) {
                if (const auto first = seen.find(field->name); first != seen.end()) {
                    throw ParseError{std::string(name) + " is given twice (first on line " +
                                     std::to_string(first->second) + ")"};
                }
                seen[field->name] = line_number;
            }
            field->set(d.header, value);
            if (!groups[field->tag]) {
                groups[field->tag] = true;
                d.order.push_back({field->tag});
            }
        } catch (const ParseError& e) {
            // Gives messages such as "a.txt:3: svn: 70000 is larger than 65535".
            fail(kUsage, where() + std::string(name) + ": " + e.message);
        }
    }
    return d;
}

// Produces the complete header as bytes, ending with the end record even if the description is
// empty. The key serves only the scrambled texts.
std::vector<uint8_t> header_records(const Description& d, const torv::XbiKey& key) {
    // Decided from the finished header, so it does not matter where xbi_version stands in the
    // description, or whether texts come before it. Changing the version across this threshold
    // changes how those texts are written.
    const Scrambling per_version = d.header.xbi_version >= torv::kXbiFullScrambleVersion
                                       ? Scrambling::Full
                                       : Scrambling::Short;
    RecordWriter w(key, per_version);
    for (const Description::Item& item : d.order) {
        if (item.raw != SIZE_MAX) {
            w.record(item.tag, d.raw_records[item.raw]);
        } else {
            write_group(w, d.header, item.tag);
        }
    }
    w.record(torv::kTagEnd, {});
    // bytes() returns a reference into w, so this copies the buffer before w is destroyed.
    return w.bytes();
}

std::string describe(const XbiHeader& h) {
    std::string out;
    auto line = [&out](std::string_view name, const std::string& value) {
        out += std::string(name) + " = " + value + "\n";
    };
    auto text = [&line](std::string_view name, const char* t) { line(name, torv::quoted_text(t)); };
    line("xbi_version", number(h.xbi_version));
    line("required_tool_version", number(h.required_tool_version));
    text("sw_date", h.sw_date);
    text("sw_time", h.sw_time);
    text("date2", h.date2);
    text("time2", h.time2);
    text("text22", h.text22);
    text("text23", h.text23);
    text("lg", h.lg);
    line("svn", number(h.svn));
    line("value27", hex(h.value27, 8));
    line("value39", hex(h.value39, 8));
    line("date_stamp_address", hex(h.date_stamp_address, 8));
    line("value36", hex(h.value36, 4));
    line("flash_size_needed", hex(h.flash_size_needed, 8));
    for (const torv::LocaterEntry& e : h.locater_entries) {
        line("locater_entry", hex(e.values[0], 4) + " " + hex(e.values[1], 4) + " " +
                                  hex(e.values[2], 4) + " " + hex(e.values[3], 4));
    }
    const std::size_t info = std::min<std::size_t>(h.info_text_length, h.info_text.size());
    line("info_text", torv::quoted_text(std::string_view(
                          reinterpret_cast<const char*>(h.info_text.data()), info)));
    text("mobile", h.mobile);
    text("text41", h.text41);
    text("text42", h.text42);
    line("sw_type", number(h.sw_type));
    for (const torv::EraseArea& a : h.erase_areas) {
        line("erase_area", hex(a.first, 8) + " " + hex(a.second, 8));
    }
    for (const torv::LibInfo& e : h.lib_info) {
        std::string value = torv::quoted_text(
            std::string_view(reinterpret_cast<const char*>(e.first.data()), e.first_length));
        if (e.closed) {
            value += ' ';
            value += torv::quoted_text(
                std::string_view(reinterpret_cast<const char*>(e.second.data()), e.second_length));
        }
        line("lib_info", value);
    }
    line("asic_type", number(h.asic_type));
    line("we_type", number(h.we_type));
    line("value51", hex(h.value51, 4));
    line("boot_family", number(h.boot_family));
    line("no_ignition_test", number(h.no_ignition_test));
    line("split_values", hex(h.split_values[0], 8) + " " + hex(h.split_values[1], 8) + " " +
                             hex(h.split_values[2], 8) + " " + hex(h.split_values[3], 8));
    line("split_id", hex(h.split_id, 8));
    line("split_id_address", hex(h.split_id_address, 8));
    line("alignment_type", number(h.alignment_type));
    line("compression_type", number(h.compression_type));
    line("compression_word1", hex(h.compression_word1, 4));
    line("compression_ratio", number(h.compression_ratio));
    line("compression_byte1", number(h.compression_byte1));
    line("compression_byte2", number(h.compression_byte2));
    line("compression_word3", hex(h.compression_word3, 4));
    line("compression_word4", hex(h.compression_word4, 4));
    line("compression_word5", hex(h.compression_word5, 4));
    text("text59a", h.text59a);
    text("text59b", h.text59b);
    text("text60a", h.text60a);
    text("text60b", h.text60b);
    text("text61", h.text61);
    text("text62", h.text62);
    if (h.add_map_info_complete != 0) {
        line("add_map_info", bytes_hex(h.add_map_info));
    } else if (h.add_map_info_size != 0) {
        out += "# add_map_info_size = " + number(h.add_map_info_size) +
               " (announced; the map information never came complete)\n";
    }
    return out;
}

}  // namespace xbitool
