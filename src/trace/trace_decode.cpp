#include "trace/trace_decode.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "runtime/visible_text.h"

namespace torv {
namespace {

uint64_t get_le(std::span<const uint8_t> bytes, std::size_t at, std::size_t count) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value |= uint64_t{bytes[at + i]} << (8 * i);
    }
    return value;
}

template <typename... Args>
std::string printf_text(const char* format, Args... args) {
    char buffer[160];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    return std::string(buffer,
                       n < 0 ? 0 : std::min<std::size_t>(std::size_t(n), sizeof buffer - 1));
}

std::string hex_bytes(std::span<const uint8_t> bytes) {
    std::string text = printf_text("[%zu bytes]", bytes.size());
    for (const uint8_t b : bytes) {
        text += printf_text(" %02X", unsigned{b});
    }
    return text;
}

std::string describe_value(const TraceValue& v) {
    switch (v.conversion) {
        case 'c':
            if (v.number >= 0x20 && v.number < 0x7F && v.number != '\'') {
                return printf_text("'%c'", static_cast<int>(v.number));
            }
            return printf_text("%02Xh", static_cast<unsigned>(v.number));
        case 'd':
        case 'l':
            return printf_text("%llu", static_cast<unsigned long long>(v.number));
        case 'f':
            return printf_text("%.10g", v.real);
        case 's':
            return quoted_text(v.text);
        default:
            return "?";
    }
}

bool starts_with_sync(std::span<const uint8_t> bytes, std::size_t at) {
    return at + sizeof kTraceSync <= bytes.size() &&
           std::equal(std::begin(kTraceSync), std::end(kTraceSync), bytes.begin() + at);
}

// The input ends inside the sync bytes.
bool partial_sync_at_end(std::span<const uint8_t> bytes, std::size_t at) {
    const std::size_t left = bytes.size() - at;
    return left > 0 && left < sizeof kTraceSync &&
           std::equal(bytes.begin() + at, bytes.end(), std::begin(kTraceSync));
}

// L of some EMV frame type.
bool is_emv_length(uint8_t length) {
    return length == emv_frame_length(kEmvRunStart) || length == emv_frame_length(kEmvStatus) ||
           length == emv_frame_length(kEmvRunEnd);
}

// L and type of an EMV frame agree.
bool emv_frame_start(std::span<const uint8_t> bytes, std::size_t at) {
    return at + 1 < bytes.size() && bytes[at] != 0 && emv_frame_length(bytes[at + 1]) == bytes[at];
}

uint8_t emv_check_of(std::span<const uint8_t> frame_without_check) {
    uint8_t check = 0;
    for (const uint8_t b : frame_without_check) {
        check ^= b;
    }
    return check;
}

// A whole EMV frame with its right check byte.
bool good_emv_frame(std::span<const uint8_t> bytes, std::size_t at) {
    if (!emv_frame_start(bytes, at)) {
        return false;
    }
    const std::size_t length = bytes[at];
    return at + length + 1 <= bytes.size() &&
           emv_check_of(bytes.subspan(at, length)) == bytes[at + length];
}

enum class Step { Next, Stop };

// One record whose head starts at `head` (`offset` names it: the sync bytes on a serial line).
Step read_record(std::span<const uint8_t> bytes, std::size_t offset, std::size_t head,
                 TraceSource source, TraceDecoding& out, std::size_t& next) {
    if (head + kTraceHeadBytes > bytes.size()) {
        out.problems.push_back({offset, "truncated record head"});
        return Step::Stop;
    }
    TraceEntry e;
    e.offset = offset;
    e.id = static_cast<uint16_t>(get_le(bytes, head, 2));
    const std::size_t length = get_le(bytes, head + 2, 2);
    e.record = find_trace_record(e.id);
    const bool raw = e.record != nullptr && e.record->payload == TracePayload::Raw;
    // Raw records (control blocks) are written to the file only and may be longer.
    if (length > kTraceMaxPayload && !(raw && source == TraceSource::File)) {
        out.problems.push_back(
            {offset, printf_text("record %u: payload length %zu exceeds %zu bytes", unsigned{e.id},
                                 length, kTraceMaxPayload)});
        return Step::Stop;
    }
    const std::size_t start = head + kTraceHeadBytes;
    if (start + length > bytes.size()) {
        out.problems.push_back(
            {offset, printf_text("truncated record %u: payload of %zu bytes, %zu present",
                                 unsigned{e.id}, length, bytes.size() - start)});
        return Step::Stop;
    }
    e.payload.assign(bytes.begin() + start, bytes.begin() + start + length);
    if (e.record != nullptr && !raw) {
        e.payload_matches = decode_payload(e.record->format, e.payload, e.values);
        if (!e.payload_matches) {
            out.problems.push_back(
                {offset, printf_text("record %u: payload does not match its format \"%s\"",
                                     unsigned{e.id}, e.record->format)});
        }
    }
    out.entries.push_back(std::move(e));
    next = start + length;
    return Step::Next;
}

void decode_file(std::span<const uint8_t> bytes, TraceDecoding& out) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (read_record(bytes, at, at, TraceSource::File, out, at) == Step::Stop) {
            return;
        }
    }
}

void decode_serial(std::span<const uint8_t> bytes, TraceDecoding& out) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (starts_with_sync(bytes, at)) {
            if (read_record(bytes, at, at + sizeof kTraceSync, TraceSource::Serial, out, at) ==
                Step::Stop) {
                return;
            }
            continue;
        }
        if (partial_sync_at_end(bytes, at)) {
            out.problems.push_back({at, "truncated sync bytes"});
            return;
        }
        if (at + 1 == bytes.size() && is_emv_length(bytes[at])) {
            out.problems.push_back({at, "truncated EMV frame"});
            return;
        }
        if (emv_frame_start(bytes, at)) {
            const std::size_t length = bytes[at];
            if (at + length + 1 > bytes.size()) {
                out.problems.push_back({at, "truncated EMV frame"});
                return;
            }
            TraceEntry e;
            e.kind = TraceEntry::Kind::Emv;
            e.offset = at;
            e.emv_type = bytes[at + 1];
            e.emv_data.assign(bytes.begin() + at + 2, bytes.begin() + at + length);
            e.emv_check = bytes[at + length];
            const uint8_t expected = emv_check_of(bytes.subspan(at, length));
            e.emv_check_ok = e.emv_check == expected;
            if (!e.emv_check_ok) {
                out.problems.push_back(
                    {at,
                     printf_text("EMV frame %02Xh: check byte %02Xh, expected %02Xh",
                                 unsigned{e.emv_type}, unsigned{e.emv_check}, unsigned{expected})});
            }
            out.entries.push_back(std::move(e));
            at += length + 1;
            continue;
        }
        // Neither a record nor a frame: skip to the next sync bytes or good EMV frame.
        std::size_t resume = at + 1;
        while (resume < bytes.size() && !starts_with_sync(bytes, resume) &&
               !partial_sync_at_end(bytes, resume) && !good_emv_frame(bytes, resume)) {
            ++resume;
        }
        out.problems.push_back(
            {at, printf_text("%zu bytes that are neither a record nor an EMV frame", resume - at)});
        at = resume;
    }
}

}  // namespace

TraceSource guess_trace_source(std::span<const uint8_t> bytes) {
    if (starts_with_sync(bytes, 0) || partial_sync_at_end(bytes, 0) || emv_frame_start(bytes, 0)) {
        return TraceSource::Serial;
    }
    return TraceSource::File;
}

TraceDecoding decode_trace(std::span<const uint8_t> bytes, TraceSource source) {
    TraceDecoding out;
    if (source == TraceSource::File) {
        decode_file(bytes, out);
    } else {
        decode_serial(bytes, out);
    }
    return out;
}

bool decode_payload(std::string_view format, std::span<const uint8_t> payload,
                    std::vector<TraceValue>& values) {
    values.clear();
    std::size_t at = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;  // blanks, and characters the writer only complained about
        }
        if (i + 1 >= format.size()) {
            break;
        }
        TraceValue v;
        v.conversion = format[++i];
        if (v.conversion == 's') {
            std::string text;
            for (;;) {
                if (at >= payload.size()) {
                    return false;
                }
                const auto c = static_cast<char>(payload[at++] ^ kTraceStringMask);
                if (c == '\0') {
                    break;
                }
                text += c;
            }
            v.text = std::move(text);
        } else {
            const std::size_t width = trace_value_bytes(v.conversion);
            if (width == 0) {
                continue;  // the writer encoded nothing for it
            }
            if (at + width > payload.size()) {
                return false;
            }
            v.number = get_le(payload, at, width);
            if (v.conversion == 'f') {
                v.real = std::bit_cast<double>(v.number);
            }
            at += width;
        }
        values.push_back(std::move(v));
    }
    return at == payload.size();
}

bool TraceFilter::accepts(const TraceEntry& entry) const {
    if (entry.kind == TraceEntry::Kind::Emv) {
        return show_emv;
    }
    const bool in_range =
        id_ranges.empty() || std::any_of(id_ranges.begin(), id_ranges.end(), [&](const auto& r) {
            return entry.id >= r.first && entry.id <= r.second;
        });
    const auto group = static_cast<uint8_t>(entry.id >> 8);
    const bool in_group =
        groups.empty() || std::find(groups.begin(), groups.end(), group) != groups.end();
    return in_range && in_group;
}

std::string describe_entry(const TraceEntry& e) {
    std::string line = printf_text("%08zX  ", e.offset);
    if (e.kind == TraceEntry::Kind::Emv) {
        line += printf_text("EMV %02Xh %s", unsigned{e.emv_type}, emv_frame_name(e.emv_type));
        if (e.emv_type == kEmvStatus && e.emv_data.size() == 4) {
            line +=
                printf_text("  sent %u, repeated %u", unsigned(e.emv_data[0] | e.emv_data[1] << 8),
                            unsigned(e.emv_data[2] | e.emv_data[3] << 8));
        } else if (e.emv_type == kEmvRunEnd && e.emv_data.size() == 1) {
            line += printf_text("  error flag %u", unsigned{e.emv_data[0]});
        }
        if (!e.emv_check_ok) {
            line += printf_text("  (check byte %02Xh is wrong)", unsigned{e.emv_check});
        }
        return line;
    }
    if (e.record == nullptr) {
        return line + printf_text("%04Xh unknown  ", unsigned{e.id}) + hex_bytes(e.payload);
    }
    line += printf_text("%5u %s", unsigned{e.id}, e.record->name);
    if (e.record->payload == TracePayload::Raw) {
        return line + "  " + hex_bytes(e.payload);
    }
    if (!e.payload_matches) {
        return line + "  (payload does not match its format) " + hex_bytes(e.payload);
    }
    for (const TraceValue& v : e.values) {
        line += "  " + describe_value(v);
    }
    return line;
}

}  // namespace torv
