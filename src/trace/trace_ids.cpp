/*
 * Turns the record table into an array sorted by id at compile time and looks records up in it by
 * binary search. The two lists of the table are joined, sorted and tested for duplicate ids, so
 * the search can rely on the order without any set-up at run time. EMV frame types are named by a
 * separate switch.
 */
#include "trace/trace_ids.h"

#include <algorithm>
#include <array>

namespace torv {
namespace {

#define TORV_TRACE_ENTRY(name, id, format, level, meaning) trc::name,
#define TORV_TRACE_RAW_ENTRY(name, id, meaning) trc::name,
// The raw records are appended last, so id 516 stands behind 16385 until kRecords is sorted.
constexpr TraceRecord kUnsorted[] = {TORV_TRACE_RECORDS(TORV_TRACE_ENTRY)
                                         TORV_TRACE_RAW_RECORDS(TORV_TRACE_RAW_ENTRY)};
#undef TORV_TRACE_ENTRY
#undef TORV_TRACE_RAW_ENTRY

constexpr auto kRecords = [] {
    std::array<TraceRecord, std::size(kUnsorted)> records{};
    std::copy(std::begin(kUnsorted), std::end(kUnsorted), records.begin());
    std::sort(records.begin(), records.end(),
              [](const TraceRecord& a, const TraceRecord& b) { return a.id < b.id; });
    return records;
}();

constexpr bool ids_unique() {
    // Sorting has made equal ids neighbours, so comparing adjacent pairs is enough.
    for (std::size_t i = 1; i < kRecords.size(); ++i) {
        if (kRecords[i - 1].id == kRecords[i].id) {
            return false;
        }
    }
    return true;
}
static_assert(ids_unique(), "two trace records share an id");

}  // namespace

std::span<const TraceRecord> trace_records() {
    return kRecords;
}

const TraceRecord* find_trace_record(uint16_t id) {
    const auto it = std::lower_bound(kRecords.begin(), kRecords.end(), id,
                                     [](const TraceRecord& r, uint16_t v) { return r.id < v; });
    // A search for 260 stops at 261, hence the id comparison. The result points into kRecords, not
    // at the trc constant, so compare ids rather than addresses.
    return it != kRecords.end() && it->id == id ? &*it : nullptr;
}

const char* emv_frame_name(uint8_t type) {
    switch (type) {
        case kEmvRunStart:
            return "run start";
        case kEmvCommandLine:
            return "command line parsed";
        case kEmvUpdateSoftwareRead:
            return "update software read";
        case kEmvMswBegin:
            return "mobile software begins";
        case kEmvMswEnd:
            return "mobile software ends";
        case kEmvStatus:
            return "transmission status";
        case kEmvRunEnd:
            return "run end";
        default:
            return "";
    }
}

}  // namespace torv
