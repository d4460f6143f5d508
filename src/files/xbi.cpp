/*
 * Reads the header of an XBI image, either a file of its own or one appended to another file, into
 * an XbiHeader. ReadXbiHeader takes the key, looks for the marker at the file's end, finds where
 * the image starts and runs read_pass over the records; ReadHeaderRecord checks the framing of
 * each record and HeaderPass::handle stores its values by tag. Versions below 95 are read a second
 * time with the shorter descrambling. The error text and the trace hook sit in one static state;
 * failures return a result code and, for many causes, leave a text for xbi_error_text.
 */
#include "files/xbi.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "files/xbi_state.h"
#include "platform/pc.h"
#include "runtime/messages.h"

namespace torv {
namespace xbi_detail {

ReaderState& state() {
    static ReaderState s;
    return s;
}

std::optional<int64_t> file_size(std::string_view file_name) {
    const platform::File file = platform::File::open_read(file_name);
    const int64_t size = file.is_open() ? file.size() : -1;
    if (size < 0) {
        return std::nullopt;
    }
    return size;
}

}  // namespace xbi_detail

namespace {

using xbi_detail::set_error;
using xbi_detail::state;
using xbi_detail::trace;

// The key the images of this tool are scrambled with unless TORV_XBI_KEY names another.
constexpr std::string_view kDefaultKey = "HalvrenTorvXbiSchluessel-1994!";
static_assert(kDefaultKey.size() == kXbiKeyLength);

constexpr uint16_t kTraceSecondPassSeek = 1041;
// What the platform's seek reports when it fails, as fseek did.
constexpr int kSeekFailed = -1;

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t be32(const uint8_t* p) {
    // Widened before the shift, because a byte of 80h or more shifted by 24 would not fit a signed
    // int.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string cannot_open(std::string_view name) {
    return "\nDas File " + std::string(name) + " konnte nicht geoeffnet werden!";
}

// What one pass over the header collects besides the header itself.
struct PassState {
    std::vector<LocaterEntry> locaters;  // tag 20, handed to the header by tag 21
    static constexpr std::size_t kNoElement = SIZE_MAX;
    // An index, because a pointer into lib_info would dangle when the vector grows.
    std::size_t open_lib_info = kNoElement;  // the element a tag 45 opened
    uint32_t info_bytes = 0;                 // tag-32 bytes kept
    bool map_announced = false;              // tag 80 seen
    uint32_t map_bytes = 0;                  // tag-81 bytes collected
};

// Holds what one pass collects, so each pass over the header needs a new object. Header and key
// are kept as references and must outlive it.
class HeaderPass {
public:
    HeaderPass(XbiHeader& header, const XbiKey& key, Scrambling per_version)
        : m_h(header), m_key(key), m_per_version(per_version) {}

    int16_t handle(const HeaderRecord& r);

private:
    // The payload descrambled as a whole; a text never takes more than its field holds.
    void text(char* field, std::size_t capacity, const HeaderRecord& r, Scrambling s) const {
        std::array<uint8_t, kXbiMaxPayload> t = r.payload;
        // The payload is descrambled before it is cut, because Short works on half of the payload
        // size, not half of the field.
        descramble(std::span(t.data(), r.payload_size()), m_key, s);
        const std::size_t n = std::min(r.payload_size(), capacity - 1);
        std::memcpy(field, t.data(), n);
        field[n] = '\0';
    }

    // Two texts of at most 8 characters at bytes 0 and 9 of 17 descrambled bytes. Bytes a short
    // record did not bring stay zero.
    void date_time(char* a, char* b, const HeaderRecord& r, Scrambling s) const {
        std::array<uint8_t, kXbiMaxPayload> t = r.payload;
        // Works on all 17 bytes whatever the record's length. Short covers (17 + 1) / 2 = 9 of
        // them, so the first text and the byte behind it are descrambled while the second text,
        // from byte 9, is taken as it stands.
        descramble(std::span(t.data(), kXbiDateTimePayload), m_key, s);
        // Has to follow the descrambling, which turns the zeros behind a short payload into key
        // bytes. A payload of 10 bytes then leaves at most one character for the second text.
        std::fill(t.begin() + static_cast<std::ptrdiff_t>(r.payload_size()), t.end(), 0);
        auto half = [&t](char* out, std::size_t from) {
            std::size_t n = 0;
            while (n < 8 && t[from + n] != 0) {
                out[n] = static_cast<char>(t[from + n]);
                ++n;
            }
            out[n] = '\0';
        };
        half(a, 0);
        half(b, 9);
    }

    XbiHeader& m_h;
    const XbiKey& m_key;
    Scrambling m_per_version;
    PassState m_pass;
};

// Stores one record's values in the header, or in m_pass while a list or buffer is still being
// gathered. For a plain value, a later record with the same tag overwrites the earlier one.
// Returns kXbiHeaderList when a list cannot grow or the map info does not add up; unknown tags
// give kXbiOk.
int16_t HeaderPass::handle(const HeaderRecord& r) {
    const uint8_t* p = r.payload.data();  // zero beyond the payload: short records read as 0
    const std::size_t n = r.payload_size();
    switch (r.tag) {
        case kTagXbiVersion:
            // Byte 0 counts hundreds: 1 and 5 give 105, 0 and 95 give 95. ReadXbiHeader decides by
            // this number whether a second pass is needed.
            m_h.xbi_version = static_cast<uint16_t>(p[0] * 100 + p[1]);
            break;
        case kTagRequiredToolVersion:
            m_h.required_tool_version = static_cast<uint16_t>(p[0] * 100 + p[1]);
            break;
        case kTagSwDateTime:
            date_time(m_h.sw_date, m_h.sw_time, r, m_per_version);
            break;
        case kTagDateTime2:
            date_time(m_h.date2, m_h.time2, r, m_per_version);
            break;
        case kTagLocaterEntry:
            try {
                m_pass.locaters.push_back({{be16(p), be16(p + 2), be16(p + 4), be16(p + 6)}});
            } catch (const std::bad_alloc&) {
                set_error("\nFehler beim malloc fuer Locater-Entry !");
                return kXbiHeaderList;
            }
            break;
        case kTagLocaterList:
            try {
                // Copied, not moved, so that entries can still be added and a further tag 21 hands
                // over the longer list. Entries after the last tag 21 do not reach the header.
                m_h.locater_entries = m_pass.locaters;
            } catch (const std::bad_alloc&) {
                set_error("\nFehler beim malloc fuer Locater-Entry !");
                return kXbiHeaderList;
            }
            break;
        case kTagText22:
            text(m_h.text22, sizeof m_h.text22, r, m_per_version);
            break;
        case kTagText23:
            text(m_h.text23, sizeof m_h.text23, r, m_per_version);
            break;
        case kTagLg:
            text(m_h.lg, sizeof m_h.lg, r, m_per_version);
            break;
        case kTagValue27:
            m_h.value27 = be32(p);
            break;
        case kTagSvn:
            m_h.svn = be16(p);
            break;
        case kTagInfoTextPiece:
            // Pieces beyond the announced size are dropped, and so is every piece when the
            // buffer could not be had.
            if (m_pass.info_bytes + n <= m_h.info_text.size()) {
                // A piece is taken whole or not at all: with 100 bytes announced and 63 kept,
                // another 63 are dropped, though a later 37 would still fit. The key starts afresh
                // for each piece.
                std::array<uint8_t, kXbiMaxPayload> t = r.payload;
                descramble(std::span(t.data(), n), m_key, m_per_version);
                std::copy_n(t.begin(), n, m_h.info_text.begin() + m_pass.info_bytes);
                m_pass.info_bytes += static_cast<uint32_t>(n);
            }
            break;
        case kTagInfoTextEnd:
            // Until this record the length stays 0, even when pieces are already in the buffer.
            m_h.info_text_length = m_pass.info_bytes;
            break;
        case kTagInfoTextSize: {
            // A new buffer: what an earlier announcement collected is gone with its buffer.
            const uint32_t size = be32(p);
            m_h.info_text.clear();
            m_h.info_text_length = 0;
            m_pass.info_bytes = 0;
            if (size <= kXbiMaxInfoText) {
                try {
                    m_h.info_text.assign(size, 0);
                } catch (const std::bad_alloc&) {
                    m_h.info_text.clear();
                }
            }
            break;
        }
        case kTagFlashSizeNeeded:
            m_h.flash_size_needed = be32(p);
            break;
        case kTagValue36:
            m_h.value36 = static_cast<uint16_t>(p[0] * 256 + p[1]);
            break;
        case kTagDateStampAddress:
            m_h.date_stamp_address = be32(p);
            break;
        case kTagValue39:
            m_h.value39 = be32(p);
            break;
        case kTagMobile:
            text(m_h.mobile, sizeof m_h.mobile, r, m_per_version);
            break;
        case kTagText41:
            text(m_h.text41, sizeof m_h.text41, r, m_per_version);
            break;
        case kTagText42:
            text(m_h.text42, sizeof m_h.text42, r, m_per_version);
            break;
        case kTagLibInfoFirst: {
            std::array<uint8_t, kXbiMaxPayload> t = r.payload;
            // Lib info is descrambled in full whatever the version, so both passes use Full here.
            descramble(std::span(t.data(), n), m_key, Scrambling::Full);
            try {
                m_h.lib_info.emplace_back();
            } catch (const std::bad_alloc&) {
                set_error("\nElement anfuegen Lib-Info ging schief!");
                return kXbiHeaderList;
            }
            LibInfo& e = m_h.lib_info.back();
            e.first_length = static_cast<uint8_t>(std::min(n, LibInfo::kFirstSize));
            std::copy_n(t.begin(), e.first_length, e.first.begin());
            // A further tag 45 without a tag 46 in between moves on to the new element; the
            // earlier one stays without a second part.
            m_pass.open_lib_info = m_h.lib_info.size() - 1;
            break;
        }
        case kTagLibInfoSecond: {
            // A second part needs an element that a tag 45 opened and no tag 46 closed yet;
            // without one the record is passed over.
            if (m_pass.open_lib_info == PassState::kNoElement) {
                break;
            }
            std::array<uint8_t, kXbiMaxPayload> t = r.payload;
            descramble(std::span(t.data(), n), m_key, Scrambling::Full);
            LibInfo& e = m_h.lib_info[m_pass.open_lib_info];
            e.second_length = static_cast<uint8_t>(std::min(n, LibInfo::kSecondSize));
            std::copy_n(t.begin(), e.second_length, e.second.begin());
            e.closed = true;
            m_pass.open_lib_info = PassState::kNoElement;
            break;
        }
        case kTagEraseArea:
            if (ElementAnfuegen(m_h, be32(p), be32(p + 4)) != 0) {
                set_error("\nElementAnfuegen ging schief!");
                return kXbiHeaderList;
            }
            break;
        case kTagAsicType:
            m_h.asic_type = p[0];
            break;
        case kTagWeType:
            m_h.we_type = p[0];
            break;
        case kTagValue51:
            m_h.value51 = be16(p);
            break;
        case kTagBootFamily:
            m_h.boot_family = p[0];
            break;
        case kTagNoIgnitionTest:
            m_h.no_ignition_test = p[0];
            break;
        case kTagSplitValues:
            for (std::size_t i = 0; i < 4; ++i) {
                m_h.split_values[i] = be32(p + 4 * i);
            }
            break;
        case kTagSplitId:
            m_h.split_id_address = be32(p);
            m_h.split_id = be32(p + 4);
            break;
        case kTagAlignmentType:
            m_h.alignment_type = be16(p);
            break;
        case kTagCompressionType:
            m_h.compression_type = p[0];
            break;
        case kTagCompression:
            m_h.compression_word1 = be16(p);
            m_h.compression_ratio = be16(p + 2);
            m_h.compression_byte1 = p[4];
            m_h.compression_byte2 = p[5];
            m_h.compression_word3 = be16(p + 6);
            m_h.compression_word4 = be16(p + 8);
            m_h.compression_word5 = be16(p + 10);
            break;
        case kTagText59:
            // Tags 59 to 62 use Full in both passes, not the scrambling of the version.
            date_time(m_h.text59a, m_h.text59b, r, Scrambling::Full);
            break;
        case kTagText60:
            date_time(m_h.text60a, m_h.text60b, r, Scrambling::Full);
            break;
        case kTagText61:
            text(m_h.text61, sizeof m_h.text61, r, Scrambling::Full);
            break;
        case kTagText62:
            text(m_h.text62, sizeof m_h.text62, r, Scrambling::Full);
            break;
        case kTagSwType:
            m_h.sw_type = p[0];
            break;
        case kTagMapInfoSize: {
            const uint16_t size = be16(p);
            m_h.add_map_info_size = size;
            // A new announcement discards the map info gathered so far and its completeness. Size
            // 0 is allowed: an end record straight after it finds 0 of 0 bytes and marks the info
            // complete.
            m_h.add_map_info.clear();
            m_h.add_map_info_complete = 0;
            m_pass.map_announced = true;
            m_pass.map_bytes = 0;
            if (size != 0) {
                try {
                    m_h.add_map_info.assign(size, 0);
                } catch (const std::bad_alloc&) {
                    set_error("\nFehler beim malloc fuer Additional Map-Info !");
                    return kXbiHeaderList;
                }
            }
            break;
        }
        case kTagMapInfoPiece:
            if (!m_pass.map_announced || m_pass.map_bytes + n > m_h.add_map_info_size) {
                set_error("\nMehr Mapinfo in XBI-Header als angegeben !");
                return kXbiHeaderList;
            }
            // Map info is copied as it stands in the file, without descrambling. The check above
            // keeps the copy inside the announced size; unlike surplus info text, surplus map info
            // is an error.
            std::copy_n(p, n, m_h.add_map_info.begin() + m_pass.map_bytes);
            m_pass.map_bytes += static_cast<uint32_t>(n);
            break;
        case kTagMapInfoEnd:
            // The sum has to match exactly. Too few bytes fail here; too many were already refused
            // at the piece that brought them.
            if (!m_pass.map_announced || m_pass.map_bytes != m_h.add_map_info_size) {
                set_error("\nMehr Mapinfo in XBI-Header als angegeben !");
                return kXbiHeaderList;
            }
            m_h.add_map_info_complete = 1;
            break;
        default:
            break;  // the end record, and tags this reader does not know
    }
    return kXbiOk;
}

// One pass from the identifier to the tag-4 record.
int16_t read_pass(platform::File& file, XbiHeader& header, const XbiKey& key,
                  Scrambling per_version, uint32_t& header_bytes) {
    uint8_t identifier[kXbiIdentifierBytes];
    if (file.read(identifier, sizeof identifier) != static_cast<int64_t>(sizeof identifier) ||
        std::memcmp(identifier, kXbiIdentifier.data(), kXbiIdentifier.size()) != 0 ||
        identifier[kXbiIdentifier.size()] != kXbiIdentifierEnd) {
        return kXbiFormat;
    }
    uint32_t bytes = kXbiIdentifierBytes;
    HeaderPass pass(header, key, per_version);
    for (;;) {
        HeaderRecord record;
        if (ReadHeaderRecord(file, record) != 0) {
            return kXbiFormat;
        }
        // The identifier and every record up to and including the end record count towards
        // header_bytes, which is written only when the pass succeeds.
        bytes += static_cast<uint32_t>(record.size());
        if (const int16_t result = pass.handle(record); result != kXbiOk) {
            return result;
        }
        if (record.tag == kTagEnd) {
            header_bytes = bytes;
            return kXbiOk;
        }
    }
}

}  // namespace

// A null hook is ignored and the one set before stays in place; reset_xbi_reader drops it.
void SetXbiTraceHook(XbiTraceHook hook) {
    if (hook != nullptr) {
        state().trace_hook = hook;
    }
}

// Refers to the shared text, which a later failure can change. A bad identifier or record returns
// kXbiFormat without setting a text, so the result code, not this text, tells whether a call
// failed.
const std::string& xbi_error_text() {
    return state().error_text;
}

// Gives the key from TORV_XBI_KEY, or the built-in one when the variable is not set. A variable of
// the wrong length gives no key instead of falling back to the built-in one; length receives the
// size found even then, so that ReadXbiHeader can name it in its message.
std::optional<XbiKey> xbi_key(std::size_t* length) {
    const std::optional<std::string> setting = platform::get_env(kXbiKeyVariable);
    const std::string_view text = setting ? std::string_view(*setting) : kDefaultKey;
    if (length != nullptr) {
        *length = text.size();
    }
    if (text.size() != kXbiKeyLength) {
        return std::nullopt;
    }
    XbiKey key;
    std::copy(text.begin(), text.end(), key.bytes.begin());
    // descramble starts at this extra byte, so the array holds one more than the key length.
    key.bytes[kXbiKeyLength] = 0;
    return key;
}

// XORs the text with the key read backwards, starting at the zero behind it: with 30 characters,
// byte 0 meets bytes[30] and stays as it is, byte 1 meets bytes[29], byte 30 meets bytes[0], and
// byte 31 starts over at bytes[30]. XOR undoes itself, so the same call also scrambles. Each call
// begins anew, so a text has to be passed in one piece.
void descramble(std::span<uint8_t> text, const XbiKey& key, Scrambling scrambling) {
    const std::size_t count = scrambling == Scrambling::Full ? text.size() : (text.size() + 1) / 2;
    std::size_t k = kXbiKeyLength;
    for (std::size_t i = 0; i < count; ++i) {
        text[i] ^= key.bytes[k];
        k = k == 0 ? kXbiKeyLength : k - 1;
    }
}

platform::File OpenForReading(std::string_view file_name) {
    const std::string name(file_name);
    if (!platform::find_file(file_name)) {
        set_error("\naccess: Das File " + name + " wurde nicht gefunden!");
        return {};
    }
    platform::File file = platform::File::open_read(file_name);
    if (!file.is_open()) {
        if (file.error() == EACCES || file.error() == EPERM) {
            set_error("\naccess: Das File " + name + " darf nicht gelesen werden!");
        } else {
            set_error(cannot_open(name));
        }
    }
    // After a failure the file comes back not open, with the error text set; callers have to test
    // is_open.
    return file;
}

// Returns 0 when the file's end could be examined, and appended then tells whether it is the
// marker; 1, 3 and 2 stand for a failed open, size query and seek. An end that cannot be read in
// full or differs counts as no marker, not as an error.
int16_t ReadKennung(std::string_view file_name, uint16_t& appended) {
    appended = 0;
    platform::File file = platform::File::open_read(file_name);
    if (!file.is_open()) {
        set_error(cannot_open(file_name));
        return 1;
    }
    const int64_t size = file.size();
    if (size < 0) {
        set_error("\nFehler beim stat-Aufruf mit dem File " + std::string(file_name));
        return 3;
    }
    if (file.seek(size - static_cast<int64_t>(kXbiMarker.size()), platform::Whence::Begin) < 0) {
        set_error(format("\nfseek meldet den Fehler %d", kSeekFailed));
        return 2;
    }
    char tail[kXbiMarker.size()];
    if (file.read(tail, sizeof tail) == static_cast<int64_t>(sizeof tail) &&
        std::memcmp(tail, kXbiMarker.data(), sizeof tail) == 0) {
        appended = 1;
    }
    return 0;
}

// The first four bytes of the trailer hold the image length, high byte first. length is 0 after a
// failure, but 0 can also be read from the file, so the result decides.
int16_t ReadXbiLength(std::string_view file_name, uint32_t& length) {
    length = 0;
    platform::File file = platform::File::open_read(file_name);
    if (!file.is_open()) {
        return 1;
    }
    const int64_t size = file.size();
    uint8_t b[4];
    if (size < 0 || file.seek(size - kXbiTrailerBytes, platform::Whence::Begin) < 0 ||
        file.read(b, sizeof b) != static_cast<int64_t>(sizeof b)) {
        return 1;
    }
    length = be32(b);
    return 0;
}

const char* record_fault_text(RecordFault fault) {
    switch (fault) {
        case RecordFault::None:
            return "no fault";
        case RecordFault::Lead:
            return "does not start with FFh FFh FEh";
        case RecordFault::Length:
            return "length outside 1 to 64";
        case RecordFault::Check:
            return "wrong check byte";
        case RecordFault::End:
            return "cut off by the end of the file";
    }
    return "unknown fault";
}

int16_t ReadHeaderRecord(platform::File& file, HeaderRecord& record, RecordFault* fault) {
    auto fail = [fault](RecordFault what) -> int16_t {
        if (fault != nullptr) {
            *fault = what;
        }
        return kXbiFormat;
    };
    // Cleared at the start and filled only after the check byte has matched, so a failed call
    // leaves an empty record. The zeroed payload is what lets HeaderPass read missing bytes as 0.
    record = {};
    uint8_t lead[sizeof kXbiRecordLead];
    const int64_t got = file.read(lead, sizeof lead);
    // The bytes that did arrive are compared first: FFh 00h at the file's end is a wrong lead, FFh
    // FFh a cut-off one. A negative count skips the loop and is reported as cut off.
    for (int64_t i = 0; i < got; ++i) {
        if (lead[i] != kXbiRecordLead[i]) {
            return fail(RecordFault::Lead);
        }
    }
    if (got != static_cast<int64_t>(sizeof lead)) {
        return fail(RecordFault::End);
    }
    uint8_t length = 0;
    if (file.read(&length, 1) != 1) {
        return fail(RecordFault::End);
    }
    // The length counts the tag and the payload but not the check byte, so 1 is a bare tag and 64
    // a tag with 63 bytes.
    if (length == 0 || length > kXbiMaxRecordLength) {
        return fail(RecordFault::Length);
    }
    // The tag, the payload and the check byte.
    uint8_t body[kXbiMaxRecordLength + 1];
    if (file.read(body, length + 1u) != length + 1) {
        return fail(RecordFault::End);
    }
    // FEh is what the lead FFh FFh FEh gives under XOR. An end record, length 1 and tag 4, has the
    // check byte FEh ^ 01h ^ 04h = FBh.
    uint8_t check = 0xFE ^ length;
    for (std::size_t i = 0; i < length; ++i) {
        check ^= body[i];
    }
    if (check != body[length]) {
        return fail(RecordFault::Check);
    }
    record.length = length;
    record.tag = body[0];
    std::copy_n(body + 1, length - 1, record.payload.begin());
    if (fault != nullptr) {
        *fault = RecordFault::None;
    }
    return kXbiOk;
}

// Key, marker and size are checked before the header is replaced, so an early failure clears just
// lib_info, while a fault inside a pass leaves the header partly filled. header_bytes is written
// only on success.
int16_t ReadXbiHeader(std::string_view file_name, XbiHeader& header, uint32_t& header_bytes) {
    header.lib_info.clear();
    std::size_t key_length = 0;
    const std::optional<XbiKey> key = xbi_key(&key_length);
    if (!key) {
        // The operator mends this one: it speaks the operator's language, as the catalogue does.
        set_error(format(current_language() == Language::English
                             ? "\nThe key in TORV_XBI_KEY has %u instead of %u characters!"
                             : "\nDer Schluessel in TORV_XBI_KEY hat %u statt %u Zeichen!",
                         static_cast<unsigned>(key_length), static_cast<unsigned>(kXbiKeyLength)));
        return kXbiBadKey;
    }

    uint16_t appended = 0;
    if (const int16_t result = ReadKennung(file_name, appended); result != 0) {
        set_error(format("\nReadKennung gibt Fehler%dzurueck!", result));
        return kXbiMarkerCheck;
    }
    if (const std::optional<int64_t> size = xbi_detail::file_size(file_name);
        size && *size > kXbiMaxFileBytes) {
        // Checked any further, the file would be checked modulo 4 GiB.
        set_error(format(current_language() == Language::English
                             ? "\nThe file %s has %lld bytes; an XBI file has at most %lld!"
                             : "\nDas File %s hat %lld Bytes; ein XBI-File hat hoechstens %lld!",
                         std::string(file_name), static_cast<long long>(*size),
                         static_cast<long long>(kXbiMaxFileBytes)));
        return kXbiTooLarge;
    }
    int64_t image_start = 0;
    platform::File file;
    if (appended != 0) {
        uint32_t length = 0;
        if (ReadXbiLength(file_name, length) != 0) {
            set_error("\nFehler: XBI-Laenge 0  aufgetreten!");
            return kXbiImageLength;
        }
        const std::optional<int64_t> size = xbi_detail::file_size(file_name);
        if (!size) {
            set_error("\nFehler bei stat(pszBinFileName,&xbi_statistik!");
            return kXbiSize;
        }
        // The image lies directly before the trailer: in a file of 100,000 bytes, an image of
        // 30,000 starts at 70,000 less the trailer.
        image_start = *size - int64_t{length} - kXbiTrailerBytes;
        file = platform::File::open_read(file_name);
        if (!file.is_open()) {
            set_error(cannot_open(file_name));
            return kXbiOpen;
        }
        // A length beyond the file's start leaves nowhere to seek to.
        if (file.seek(image_start, platform::Whence::Begin) < 0) {
            set_error("\nfseek-Error!");
            return kXbiSeek;
        }
    } else {
        file = platform::File::open_read(file_name);
        if (!file.is_open()) {
            set_error(cannot_open(file_name));
            return kXbiOpen;
        }
    }

    // The first pass descrambles every text fully. Formats older than 95 scrambled some texts
    // only in their first half, which the version record tells, so they are read a second time.
    uint32_t bytes = 0;
    for (int pass = 1;; ++pass) {
        // Each pass starts from an empty header, so that lists filled by the first do not appear
        // twice after the second.
        header = XbiHeader{};
        const Scrambling per_version = pass == 1 ? Scrambling::Full : Scrambling::Short;
        if (const int16_t result = read_pass(file, header, *key, per_version, bytes);
            result != kXbiOk) {
            return result;
        }
        // Version 95 or later is done after one pass; 94 runs again with Short and ends there,
        // whatever the version record says.
        if (pass == 2 || header.xbi_version >= kXbiFullScrambleVersion) {
            header_bytes = bytes;
            return kXbiOk;
        }
        if (file.seek(image_start, platform::Whence::Begin) < 0) {
            trace(kTraceSecondPassSeek, " %d ", 2, kSeekFailed);
            return kXbiSeek;
        }
    }
}

int16_t ElementAnfuegen(XbiHeader& header, uint32_t first, uint32_t second) {
    try {
        header.erase_areas.push_back({first, second});
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return 0;
}

// Empties the lists and buffers together with the lengths that describe them, so that no length
// outlives its data. Texts, versions and addresses stay as read.
void FreeXbiHeader(XbiHeader& header) {
    header.info_text = {};
    header.info_text_length = 0;
    header.add_map_info = {};
    header.add_map_info_size = 0;
    header.add_map_info_complete = 0;
    header.locater_entries = {};
    header.erase_areas = {};
    header.lib_info = {};
}

// Clears the error text along with the trace hook, so a caller that wants tracing has to set its
// hook again.
void reset_xbi_reader() {
    state() = {};
}

}  // namespace torv
