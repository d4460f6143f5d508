#pragma once

// Reading traces back: a trace file (records back to back) or a captured serial trace (records
// behind B6h 6Bh B6h, and EMV frames), decoded by the formats of the record table. Used by
// trcdump and by the tests; needs nothing of the virtual PC.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "trace/trace_ids.h"

namespace torv {

enum class TraceSource : uint8_t { File, Serial };

// One value of a payload, by its conversion letter.
struct TraceValue {
    char conversion = 0;  // c d l f s
    uint64_t number = 0;  // c, d, l: unsigned, as many bits as the conversion carries
    double real = 0;      // f
    std::string text;     // s, unmasked, without its terminating zero
};

struct TraceEntry {
    enum class Kind : uint8_t { Record, Emv };
    Kind kind = Kind::Record;
    std::size_t offset = 0;  // of the record's head (serial: of its sync bytes), or of the frame

    // Records.
    uint16_t id = 0;
    const TraceRecord* record = nullptr;  // null for an id the program does not write
    std::vector<uint8_t> payload;
    std::vector<TraceValue> values;  // by the record's format
    bool payload_matches = true;     // false: the payload does not fit the format

    // EMV frames.
    uint8_t emv_type = 0;
    std::vector<uint8_t> emv_data;
    bool emv_check_ok = true;
    uint8_t emv_check = 0;  // as received
};

// A place where the input is malformed or ends early.
struct TraceProblem {
    std::size_t offset;
    std::string what;
};

struct TraceDecoding {
    std::vector<TraceEntry> entries;
    std::vector<TraceProblem> problems;
    [[nodiscard]] bool ok() const { return problems.empty(); }
};

// A serial capture starts with the sync bytes or an EMV frame; anything else is taken for a file.
[[nodiscard]] TraceSource guess_trace_source(std::span<const uint8_t> bytes);

[[nodiscard]] TraceDecoding decode_trace(std::span<const uint8_t> bytes, TraceSource source);

// Decodes a payload by a format; false when the bytes do not fit it exactly.
bool decode_payload(std::string_view format, std::span<const uint8_t> payload,
                    std::vector<TraceValue>& values);

// Which entries to show: id ranges and groups (none given: all records), EMV frames or not.
struct TraceFilter {
    std::vector<std::pair<uint16_t, uint16_t>> id_ranges;  // inclusive
    std::vector<uint8_t> groups;                           // the id's high byte
    bool show_emv = true;

    [[nodiscard]] bool accepts(const TraceEntry& entry) const;
};

// One line (without line feed): offset, id and name (unknown ids in hexadecimal), the values.
[[nodiscard]] std::string describe_entry(const TraceEntry& entry);

}  // namespace torv
