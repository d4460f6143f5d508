#pragma once

// The XBI reader (module lesen), header half: the file format of an XBI image, the marker check
// for an image appended to another file, and the tagged header read into an XbiHeader. The reader
// never ends the program: it returns result codes, leaves a German diagnostic in xbi_error_text()
// and reports events through the trace hook. The data-area half is in files/xbi_data.h.
//
// Layout of an image: the 30-character identifier and 1Ah, header records (the last with tag 4),
// then data records up to the end of the image. An image appended to another file is followed by
// its length N (32-bit big-endian) and the marker "HAG_QT_PV".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "runtime/format.h"

namespace torv {

inline constexpr std::string_view kXbiIdentifier = "Halvren Mobile Phones Software";
inline constexpr uint8_t kXbiIdentifierEnd = 0x1A;
inline constexpr std::size_t kXbiIdentifierBytes = 31;  // the identifier and its end byte
inline constexpr std::string_view kXbiMarker = "HAG_QT_PV";
// Length field and marker behind an appended image.
inline constexpr uint32_t kXbiTrailerBytes = 13;

// Header record framing: FFh FFh FEh, L (tag and payload, 1..64), tag, payload, check byte.
inline constexpr uint8_t kXbiRecordLead[3] = {0xFF, 0xFF, 0xFE};
inline constexpr uint8_t kXbiMaxRecordLength = 64;
inline constexpr std::size_t kXbiMaxPayload = kXbiMaxRecordLength - 1;

// Header tags.
enum XbiTag : uint8_t {
    kTagEnd = 4,
    kTagXbiVersion = 16,
    kTagRequiredToolVersion = 17,
    kTagSwDateTime = 18,
    kTagDateTime2 = 19,
    kTagLocaterEntry = 20,
    kTagLocaterList = 21,
    kTagText22 = 22,
    kTagText23 = 23,
    kTagLg = 26,
    kTagValue27 = 27,
    kTagSvn = 29,
    kTagInfoTextPiece = 32,
    kTagInfoTextEnd = 33,
    kTagInfoTextSize = 34,
    kTagFlashSizeNeeded = 35,
    kTagValue36 = 36,
    kTagDateStampAddress = 37,
    kTagValue39 = 39,
    kTagMobile = 40,
    kTagText41 = 41,
    kTagText42 = 42,
    kTagLibInfoFirst = 45,
    kTagLibInfoSecond = 46,
    kTagEraseArea = 48,
    kTagAsicType = 49,
    kTagWeType = 50,
    kTagValue51 = 51,
    kTagBootFamily = 52,
    kTagNoIgnitionTest = 53,
    kTagSplitValues = 54,
    kTagSplitId = 55,
    kTagAlignmentType = 56,
    kTagCompressionType = 57,
    kTagCompression = 58,
    kTagText59 = 59,
    kTagText60 = 60,
    kTagText61 = 61,
    kTagText62 = 62,
    kTagSwType = 64,
    kTagMapInfoSize = 80,
    kTagMapInfoPiece = 81,
    kTagMapInfoEnd = 82,
};

// Payload bytes of the date-and-time tags (18, 19, 59, 60): two texts of 8 around an unused byte.
inline constexpr std::size_t kXbiDateTimePayload = 17;
// Format versions below this one scramble their texts with the short scrambling.
inline constexpr uint16_t kXbiFullScrambleVersion = 95;

// Results of ReadXbiHeader (the other operations name theirs in their comments).
enum XbiHeaderResult : int16_t {
    kXbiOk = 0,
    kXbiFormat = -1,
    kXbiOpen = 1,
    kXbiImageLength = 2,
    kXbiSize = 3,
    kXbiSeek = 4,
    kXbiMarkerCheck = 6,
    kXbiHeaderList = 7,  // allocation, or map information that does not add up
    kXbiBadKey = 8,      // TORV_XBI_KEY holds a key of the wrong length
    kXbiTooLarge = 9,    // the file is larger than the format's 32-bit sizes and offsets reach
};

// The largest file the format can address: its sizes and offsets are 32-bit.
inline constexpr int64_t kXbiMaxFileBytes = 0xFFFFFFFF;

struct LocaterEntry {
    std::array<uint16_t, 4> values{};
};

struct EraseArea {
    uint32_t first = 0;
    uint32_t second = 0;
};

// A library-information element: the first part from tag 45, the second from tag 46, each as many
// bytes as the record brought (at most the part's size); the rest of a part is zero.
struct LibInfo {
    static constexpr std::size_t kFirstSize = 48;
    static constexpr std::size_t kSecondSize = 32;
    std::array<uint8_t, kFirstSize> first{};
    std::array<uint8_t, kSecondSize> second{};
    uint8_t first_length = 0;
    uint8_t second_length = 0;
    bool closed = false;  // a tag-46 record completed it
};

// The XBI header, in the fields' declared order. Texts are zero-terminated; the lists and buffers
// belong to the header.
struct XbiHeader {
    char sw_date[9] = {};
    char sw_time[9] = {};
    char date2[9] = {};
    char time2[9] = {};
    char text23[9] = {};
    char text22[45] = {};
    char lg[17] = {};
    uint16_t svn = 0;
    uint32_t value27 = 0;
    uint32_t value39 = 0;
    uint32_t date_stamp_address = 0;
    uint16_t value36 = 0;
    uint32_t flash_size_needed = 0;
    std::vector<LocaterEntry> locater_entries;
    uint16_t required_tool_version = 9999;
    uint16_t xbi_version = 0;
    // The buffer announced by tag 34: its size is the announced size (0 when the allocation
    // failed); info_text_length of its bytes hold text.
    std::vector<uint8_t> info_text;
    uint32_t info_text_length = 0;
    char mobile[17] = {};
    char text41[17] = {};
    char text42[17] = {};
    uint16_t sw_type = 0;
    std::vector<EraseArea> erase_areas;
    std::vector<LibInfo> lib_info;
    uint16_t asic_type = 0;
    uint16_t we_type = 0;
    uint16_t value51 = 0;
    uint16_t boot_family = 0;
    uint16_t no_ignition_test = 0;
    std::array<uint32_t, 4> split_values{};
    uint32_t split_id = 0xFFFFFFFF;
    uint32_t split_id_address = 0x0007FFE0;
    uint16_t alignment_type = 1;
    uint16_t compression_type = 0;
    uint16_t compression_word1 = 0;
    uint16_t compression_ratio = 0;
    uint16_t compression_word3 = 0;
    uint16_t compression_word4 = 0;
    uint16_t compression_word5 = 0;
    uint16_t compression_byte1 = 2;
    uint16_t compression_byte2 = 2;
    char text59a[9] = {};
    char text59b[9] = {};
    char text60a[9] = {};
    char text60b[9] = {};
    char text61[9] = {};
    char text62[9] = {};
    uint16_t add_map_info_size = 0;
    std::vector<uint8_t> add_map_info;
    uint16_t add_map_info_complete = 0;
};

// This program's version in hundredths (1.94): the highest tool version a header may ask for.
inline constexpr uint16_t kToolVersion = 194;

// Split software (types 4 and 5): the phone keeps a part of its software, named by the split
// values; type 4 is the kind whose identifier the update checks.
inline constexpr uint16_t kSwTypeSplit = 4;
inline constexpr uint16_t kSwTypeSplitOther = 5;
[[nodiscard]] inline bool is_split_software(const XbiHeader& header) {
    return header.sw_type == kSwTypeSplit || header.sw_type == kSwTypeSplitOther;
}

// The largest info text the reader takes on: a tag-34 size above it counts as an allocation that
// failed (the PC this format was made for never had more memory than this to give).
inline constexpr uint32_t kXbiMaxInfoText = 655360;

// The trace hook: the contract of trace_write (id, format, level, values). It does nothing until
// the run installs one.
using XbiTraceHook = void (*)(uint16_t id, const char* format, uint16_t level,
                              std::span<const FmtArg> values);

// Installs the trace hook; a null hook leaves the current one.
void SetXbiTraceHook(XbiTraceHook hook);

// The diagnostic of the last failure that wrote one.
[[nodiscard]] const std::string& xbi_error_text();

// The descrambling key: 30 characters, built in, or taken from the environment variable
// TORV_XBI_KEY so that images scrambled with another key can be read (and written, by xbitool).
inline constexpr std::size_t kXbiKeyLength = 30;
inline constexpr std::string_view kXbiKeyVariable = "TORV_XBI_KEY";
struct XbiKey {
    // The 30 key characters and, at index 30, the terminating zero the scrambling also uses.
    std::array<uint8_t, kXbiKeyLength + 1> bytes{};
};
// The key in force, or nothing when TORV_XBI_KEY is set to a text of another length (`length`
// then receives that length).
[[nodiscard]] std::optional<XbiKey> xbi_key(std::size_t* length = nullptr);

enum class Scrambling : uint8_t { Full, Short };
// Descrambles `text` in place (scrambling is the same operation): XOR with the key from its
// terminating zero backwards, 0, K[29], ..., K[0], 0, K[29], ...; the short form treats only the
// first half of the bytes (rounded up).
void descramble(std::span<uint8_t> text, const XbiKey& key, Scrambling scrambling);

// Checks and opens a file for reading; on failure the diagnostic says why and the file is closed.
[[nodiscard]] platform::File OpenForReading(std::string_view file_name);

// The marker check: result 0, 1 open, 2 seek, 3 size; `appended` becomes 1 when the file ends
// with "HAG_QT_PV".
int16_t ReadKennung(std::string_view file_name, uint16_t& appended);

// The length N of an appended image, from the 4 bytes 13 bytes before the end: result 0 or 1.
int16_t ReadXbiLength(std::string_view file_name, uint32_t& length);

// One header record as read: L, the tag and L - 1 payload bytes (the rest of `payload` is zero).
struct HeaderRecord {
    uint8_t length = 0;
    uint8_t tag = 0;
    std::array<uint8_t, kXbiMaxPayload> payload{};
    [[nodiscard]] std::size_t payload_size() const { return length - 1u; }
    [[nodiscard]] std::size_t size() const { return length + 5u; }
};

// What was wrong with a header record that could not be read.
enum class RecordFault : uint8_t { None, Lead, Length, Check, End };
[[nodiscard]] const char* record_fault_text(RecordFault fault);

// Reads one framed header record at the file position: 0, or -1 on any framing error (also the
// end of the file); `fault` says which.
int16_t ReadHeaderRecord(platform::File& file, HeaderRecord& record, RecordFault* fault = nullptr);

// Reads the header of the XBI file or of the image appended to it into `header` (results in
// XbiHeaderResult); `header_bytes` receives the header byte count, identifier included.
int16_t ReadXbiHeader(std::string_view file_name, XbiHeader& header, uint32_t& header_bytes);

// Appends an erase area to the header's list: 0, or 1 when no memory was available.
int16_t ElementAnfuegen(XbiHeader& header, uint32_t first, uint32_t second);

// Releases the buffers and lists of the header.
void FreeXbiHeader(XbiHeader& header);

// Puts the reader (both halves) back into its start-up state.
void reset_xbi_reader();

}  // namespace torv
