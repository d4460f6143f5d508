#pragma once

// The trace: compact numbered records to a trace file (traceNN.trc) or to a second serial port,
// through a group and level filter; and the EMV test frames on that port. Every module writes its
// records with trace_write from the table in trace_ids.h.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "runtime/format.h"
#include "trace/trace_ids.h"
#include "trace/trace_port.h"

namespace torv {

// Trace destinations (TRACEMODUS): kTraceDisabled, kTraceToFile, kTraceSerial of Settings.

// Writes one record to every active destination, when it passes the filter: its group (the id's
// high byte) must be wholly inside the group mask (ids below 256 always are) and its level at
// most the trace level. Format: blanks are skipped, %c %d %l %f %s encode the next value (1, 2, 4
// and 8 bytes little-endian, or a masked zero-terminated string), anything else prints "Hoppla"
// on standard output. A string that would not fit the 256-byte record is cut short.
void trace_write_args(uint16_t id, std::string_view format, uint16_t level,
                      std::span<const FmtArg> args);

template <typename... Args>
void trace_write(uint16_t id, std::string_view format, uint16_t level, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        trace_write_args(id, format, level, {});
    } else {
        const FmtArg list[] = {FmtArg(args)...};
        trace_write_args(id, format, level, list);
    }
}

// The record of the table with its own format and level.
template <typename... Args>
void trace_write(const TraceRecord& record, const Args&... args) {
    trace_write(record.id, record.format, record.level, args...);
}

// A record whose payload is the bytes as they are: to the trace file only, unfiltered, unmasked.
void trace_write_raw(uint16_t id, uint16_t length, const uint8_t* bytes);
inline void trace_write_raw(const TraceRecord& record, std::span<const uint8_t> bytes) {
    trace_write_raw(record.id, static_cast<uint16_t>(bytes.size()), bytes.data());
}

// The payload of a record as trace_write encodes it (printing its "Hoppla" texts as it goes).
[[nodiscard]] std::vector<uint8_t> encode_trace_payload(std::string_view format,
                                                        std::span<const FmtArg> args);

// Starts the serial trace on `port` (index 0..3) in mode 2 (SERIAL) when the port exists and the
// rate fits the divisor byte; with the EMV setting 1 the EMV test then runs too. In any other
// mode the EMV setting only prints a notice. Returns 1 when the serial trace runs. The trace
// writes through `port` until trace_end closes it.
int trace_serial_init(const TracePort& port, int port_index, int mode, int32_t rate,
                      int emv_setting);

// The divisor of a trace rate (0 means 57600 baud), or 0 when the rate cannot be set: below
// 452 baud the divisor does not fit its byte, above 115200 baud there is none.
[[nodiscard]] uint8_t trace_rate_divisor(int32_t rate);
// The rate the serial trace runs at for a TRACERATE value: 57600 for 0.
[[nodiscard]] int32_t trace_rate_in_use(int32_t rate);

void set_trace_filter(int group_mask, int level);

// In mode 1 (TO_FILE), creates the first free traceNN.trc (NN 00..99) in $TMP, else in the
// program's directory, and hands its name back. A name that exists in any letter case is taken;
// the file is created exclusively, so a name taken by another run meanwhile moves on to the next
// number. Prints trace_file_cannot_open when no file could be made. Returns 1 when the file trace
// runs.
int trace_file_open(std::string& path, std::string_view program_path, int mode);
void trace_file_close();

// Sends one EMV frame, only while the EMV test and the serial trace run. Type 30h carries both
// values (16-bit), type 40h the low byte of the first.
void emv_message(uint8_t type, uint16_t value1 = 0, uint16_t value2 = 0);
// A block had to be repeated during the EMV test.
void emv_note_error();
[[nodiscard]] int emv_active();
[[nodiscard]] uint16_t emv_wait_ms();
void set_emv_wait(int milliseconds);

// Ends the EMV test (frame 40h, and the warning on the error stream after a repeated block),
// pauses 500 ms and closes the serial trace port.
void trace_end();

// delay_ms, then trace record 302 with the milliseconds.
void delay_ms_traced(uint16_t ms);

[[nodiscard]] bool trace_file_active();
[[nodiscard]] bool serial_trace_active();

void reset_trace();

}  // namespace torv
