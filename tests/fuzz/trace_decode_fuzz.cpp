// The trace decoder on arbitrary input, read both as a trace file and as a serial capture: every
// byte sequence decodes or is named as malformed, and every entry can be described.

#include <cstddef>
#include <cstdint>
#include <span>

#include "trace/trace_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    for (const torv::TraceSource source : {torv::TraceSource::File, torv::TraceSource::Serial}) {
        const torv::TraceDecoding d = torv::decode_trace(bytes, source);
        for (const torv::TraceEntry& e : d.entries) {
            (void)torv::describe_entry(e);
        }
    }
    (void)torv::guess_trace_source(bytes);
    return 0;
}
