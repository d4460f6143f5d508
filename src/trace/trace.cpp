#include "trace/trace.h"

#include <bit>
#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/pc.h"
#include "runtime/messages.h"
#include "runtime/timing.h"

namespace torv {
namespace {

constexpr int32_t kUartClock = 115200;
constexpr int32_t kMinTraceRate = 452;  // 115200 / 452 = 254, the largest divisor below 256
constexpr uint8_t kDefaultDivisor = 2;  // 57600 baud
constexpr int kTraceFileNames = 100;    // trace00.trc .. trace99.trc
constexpr uint16_t kEndPauseMs = 500;

constexpr const char* kEmvNeedsSerial = "\nFuer EMV-Messages bitte serielles Tracen aktivieren!";
constexpr const char* kEmvNotFinished = "\nEMV-Booten nicht korrekt beendet !";
constexpr const char* kEmvWarningColour = "\033[31;40;1m";
constexpr const char* kRateRefusedDe =
    "\nTRACERATE %ld wird nicht unterstuetzt (452 bis 115200 Baud), kein serielles Tracen!\n";
constexpr const char* kRateRefusedEn =
    "\nTRACERATE %ld is not supported (452 to 115200 baud), no serial trace!\n";

struct TraceState {
    platform::File file;
    bool file_active = false;
    bool serial_active = false;
    TracePort port{};  // the serial trace's port while it runs
    int port_index = 0;
    bool emv_active = false;
    bool emv_error = false;
    uint16_t emv_wait_ms = 0;
    uint16_t level = 1;
    uint16_t group_mask = 1;
};

TraceState& state() {
    static TraceState s;
    return s;
}

bool passes_filter(const TraceState& s, uint16_t id, uint16_t level) {
    const uint16_t group = id >> 8;
    return (s.group_mask & group) == group && level <= s.level;
}

void put_le(std::vector<uint8_t>& out, uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint64_t integer_of(const FmtArg* arg) {
    if (arg == nullptr) {
        return 0;
    }
    switch (arg->kind()) {
        case FmtArg::Kind::Signed:
            return static_cast<uint64_t>(arg->as_signed());
        case FmtArg::Kind::Unsigned:
            return arg->as_unsigned();
        case FmtArg::Kind::Real:
            return static_cast<uint64_t>(static_cast<int64_t>(arg->as_real()));
        case FmtArg::Kind::Text:
            return 0;
    }
    return 0;
}

double real_of(const FmtArg* arg) {
    if (arg == nullptr || arg->kind() == FmtArg::Kind::Text) {
        return 0;
    }
    return arg->as_real();
}

// A %s value: the text up to its first zero byte, as a C string would be.
std::string_view text_of(const FmtArg* arg) {
    if (arg == nullptr || arg->kind() != FmtArg::Kind::Text) {
        return {};
    }
    const std::string_view text = arg->text();
    return text.substr(0, text.find('\0'));
}

// Bytes the conversions after position `from` of the format need at the least (a string at least
// its terminating zero).
std::size_t bytes_needed_after(std::string_view format, std::size_t from) {
    std::size_t need = 0;
    for (std::size_t i = from; i + 1 < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        const char c = format[++i];
        need += c == 's' ? 1 : trace_value_bytes(c);
    }
    return need;
}

void send_serial(const TraceState& s, const uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        s.port.put_byte(s.port_index, bytes[i]);
    }
}

void write_record(TraceState& s, uint16_t id, std::span<const uint8_t> payload, bool serial) {
    std::vector<uint8_t> record;
    record.reserve(kTraceHeadBytes + payload.size());
    put_le(record, id, 2);
    put_le(record, payload.size(), 2);
    record.insert(record.end(), payload.begin(), payload.end());
    if (s.file_active) {
        (void)s.file.write(record.data(), record.size());  // write errors are not reported
    }
    if (serial && s.serial_active) {
        send_serial(s, kTraceSync, sizeof kTraceSync);
        send_serial(s, record.data(), record.size());
    }
}

}  // namespace

std::vector<uint8_t> encode_trace_payload(std::string_view format, std::span<const FmtArg> args) {
    std::vector<uint8_t> payload;
    std::size_t next = 0;
    auto take = [&]() -> const FmtArg* { return next < args.size() ? &args[next++] : nullptr; };
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == ' ') {
            continue;
        }
        if (c != '%') {
            print_text("Hoppla\n");
            continue;
        }
        const char conversion = i + 1 < format.size() ? format[++i] : '\0';
        const std::size_t width = trace_value_bytes(conversion);
        const std::size_t reserve = bytes_needed_after(format, i + 1);
        const std::size_t room = payload.size() + reserve < kTraceMaxPayload
                                     ? kTraceMaxPayload - payload.size() - reserve
                                     : 0;
        if (conversion == 's') {
            const std::string_view text = text_of(take());
            if (room == 0) {
                continue;  // no room left even for the terminating zero
            }
            const std::size_t length = std::min(text.size(), room - 1);
            for (std::size_t k = 0; k < length; ++k) {
                payload.push_back(static_cast<uint8_t>(text[k]) ^ kTraceStringMask);
            }
            payload.push_back(kTraceStringMask);
        } else if (width != 0) {
            const FmtArg* arg = take();
            if (width > room) {
                continue;
            }
            if (conversion == 'f') {
                put_le(payload, std::bit_cast<uint64_t>(real_of(arg)), width);
            } else {
                put_le(payload, integer_of(arg), width);
            }
        } else {
            print_text("Hoppla: \n");
        }
    }
    return payload;
}

void trace_write_args(uint16_t id, std::string_view format, uint16_t level,
                      std::span<const FmtArg> args) {
    TraceState& s = state();
    if (!s.file_active && !s.serial_active) {
        return;
    }
    // Without a trace file the EMV test keeps the port for its frames alone.
    if (!s.file_active && s.serial_active && s.emv_active) {
        return;
    }
    if (!passes_filter(s, id, level)) {
        return;
    }
    const std::vector<uint8_t> payload = encode_trace_payload(format, args);
    write_record(s, id, payload, true);
}

void trace_write_raw(uint16_t id, uint16_t length, const uint8_t* bytes) {
    TraceState& s = state();
    if (!s.file_active) {
        return;
    }
    write_record(s, id, std::span<const uint8_t>(bytes, bytes == nullptr ? 0 : length), false);
}

uint8_t trace_rate_divisor(int32_t rate) {
    if (rate == 0) {
        return kDefaultDivisor;
    }
    if (rate < kMinTraceRate || rate > kUartClock) {
        return 0;
    }
    return static_cast<uint8_t>(kUartClock / rate);
}

int32_t trace_rate_in_use(int32_t rate) {
    return rate == 0 ? kUartClock / kDefaultDivisor : rate;
}

int trace_serial_init(const TracePort& port, int port_index, int mode, int32_t rate,
                      int emv_setting) {
    TraceState& s = state();
    s.serial_active = false;
    s.port = port;
    s.port_index = port_index;
    if (mode == kTraceSerial) {
        if (port.present(port_index) != 0) {
            const uint8_t divisor = trace_rate_divisor(rate);
            if (divisor == 0) {
                print(current_language() == Language::English ? kRateRefusedEn : kRateRefusedDe,
                      rate);
                return 0;
            }
            if (port.open(port_index, divisor) == 0) {
                port.close(port_index);  // its device could not be opened, as has been said
                return 0;
            }
            if (emv_setting == 1) {
                s.emv_active = true;
            }
            s.serial_active = true;
        }
    } else if (emv_setting == 1) {
        print_text(kEmvNeedsSerial);
    }
    return s.serial_active ? 1 : 0;
}

void set_trace_filter(int group_mask, int level) {
    TraceState& s = state();
    s.group_mask = static_cast<uint16_t>(group_mask);
    s.level = static_cast<uint16_t>(level);
}

int trace_file_open(std::string& path, std::string_view program_path, int mode) {
    TraceState& s = state();
    s.file_active = false;
    if (mode != kTraceToFile) {
        return 0;
    }
    std::string base;
    const std::optional<std::string> tmp = platform::get_env("TMP");
    if (tmp && !tmp->empty()) {
        base = *tmp;
        if (base.back() != '/' && base.back() != '\\') {
            base += '/';
        }
    } else {
        base = platform::directory_of(program_path);
    }
    base += "trace";
    for (int n = 0; n < kTraceFileNames; ++n) {
        const std::string name = format("%s%02d%s", base, n, ".trc");
        if (platform::find_file(name)) {
            continue;
        }
        platform::File file = platform::File::create_new(name);
        if (!file.is_open()) {
            if (file.error() == static_cast<int>(std::errc::file_exists)) {
                continue;  // another run took the name since the search
            }
            print_text("\n");
            print_text(message_text(Msg::trace_file_cannot_open));
            return 0;
        }
        s.file = std::move(file);
        s.file_active = true;
        path = name;
        return 1;
    }
    print_text(message_text(Msg::trace_file_cannot_open));
    return 0;
}

void trace_file_close() {
    TraceState& s = state();
    s.file.close();
    s.file_active = false;
}

void emv_message(uint8_t type, uint16_t value1, uint16_t value2) {
    TraceState& s = state();
    if (!s.emv_active || !s.serial_active) {
        return;
    }
    const uint8_t length = emv_frame_length(type);
    if (length == 0) {
        return;
    }
    std::vector<uint8_t> frame{length, type};
    if (length == 3) {
        frame.push_back(static_cast<uint8_t>(value1));
    } else if (length == 6) {
        put_le(frame, value1, 2);
        put_le(frame, value2, 2);
    }
    uint8_t check = 0;
    for (const uint8_t b : frame) {
        check ^= b;
    }
    frame.push_back(check);
    send_serial(s, frame.data(), frame.size());
}

void emv_note_error() {
    state().emv_error = true;
}

int emv_active() {
    return state().emv_active ? 1 : 0;
}

uint16_t emv_wait_ms() {
    return state().emv_wait_ms;
}

void set_emv_wait(int milliseconds) {
    state().emv_wait_ms = static_cast<uint16_t>(milliseconds);
}

void trace_end() {
    TraceState& s = state();
    if (s.emv_active) {
        emv_message(kEmvRunEnd, s.emv_error ? 1 : 0);
        if (s.emv_error) {
            eprint_text(ansi::kReset);
            eprint_text(kEmvWarningColour);
            eprint_text(kEmvNotFinished);
            eprint_text(ansi::kReset);
        }
        // The test has ended: a second trace_end (the run's end, then report_exit) reports once.
        s.emv_active = false;
    }
    delay_ms(kEndPauseMs);
    if (s.serial_active) {
        s.port.close(s.port_index);
        s.serial_active = false;
    }
}

bool trace_file_active() {
    return state().file_active;
}

bool serial_trace_active() {
    return state().serial_active;
}

void reset_trace() {
    state() = {};
}

void delay_ms_traced(uint16_t ms) {
    delay_ms(ms);
    trace_write(trc::kDelay, ms);
}

}  // namespace torv
