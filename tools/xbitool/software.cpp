#include "software.h"

#if XBITOOL_SRECORD
#include <srecord/input/file/binary.h>
#include <srecord/input/file/intel.h>
#include <srecord/quit.h>
#include <srecord/record.h>
#endif

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include "tool.h"

#if XBITOOL_SRECORD
// Debian's libsrecord-dev ships the library's Motorola S-record reader but not its header; its
// factory is all that is needed here, the rest goes through the srecord::input interface.
namespace srecord {
class input_file_motorola {
public:
    static input_file::pointer create(const std::string& file_name);
};
}  // namespace srecord
#endif

namespace xbitool {
namespace {

#if XBITOOL_SRECORD

// SRecord reports a fatal error to a quit object that ends the process; this one hands the
// message back as a failure of the command instead.
class ThrowingQuit final : public srecord::quit {
public:
    void fatal_error_v(const char* format, va_list ap) override {
        message_v(format, ap);
        exit(1);
    }
    void warning_v(const char* format, va_list ap) override {
        std::cerr << "xbitool: warning: " << vformat(format, ap) << '\n';
    }
    void message_v(const char* format, va_list ap) override { m_message = vformat(format, ap); }
    void exit(int) override { fail(kUsage, m_message); }

private:
    static std::string vformat(const char* format, va_list ap) {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, ap);
        return text;
    }
    std::string m_message;
};
#endif

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Intel HEX and S-record lines carry this many data bytes.
constexpr std::size_t kLineBytes = 32;

void put_hex_byte(std::string& out, unsigned value) {
    static const char digits[] = "0123456789ABCDEF";
    out += digits[(value >> 4) & 0xF];
    out += digits[value & 0xF];
}

void intel_line(std::string& out, unsigned type, unsigned address, const uint8_t* data,
                std::size_t count) {
    out += ':';
    unsigned sum = static_cast<unsigned>(count) + (address >> 8) + (address & 0xFF) + type;
    put_hex_byte(out, static_cast<unsigned>(count));
    put_hex_byte(out, address >> 8);
    put_hex_byte(out, address & 0xFF);
    put_hex_byte(out, type);
    for (std::size_t i = 0; i < count; ++i) {
        put_hex_byte(out, data[i]);
        sum += data[i];
    }
    put_hex_byte(out, (0x100 - (sum & 0xFF)) & 0xFF);
    out += '\n';
}

void srecord_line(std::string& out, char type, unsigned address, int address_bytes,
                  const uint8_t* data, std::size_t count) {
    out += 'S';
    out += type;
    const unsigned length = static_cast<unsigned>(address_bytes + count + 1);
    unsigned sum = length;
    put_hex_byte(out, length);
    for (int shift = (address_bytes - 1) * 8; shift >= 0; shift -= 8) {
        put_hex_byte(out, (address >> shift) & 0xFF);
        sum += (address >> shift) & 0xFF;
    }
    for (std::size_t i = 0; i < count; ++i) {
        put_hex_byte(out, data[i]);
        sum += data[i];
    }
    put_hex_byte(out, ~sum & 0xFF);
    out += '\n';
}

std::string intel_hex(const Memory& memory) {
    std::string out;
    unsigned segment = 0;  // the upper 16 address bits in force
    for (const auto& [start, data] : memory.runs()) {
        std::size_t at = 0;
        while (at < data.size()) {
            const uint32_t address = start + static_cast<uint32_t>(at);
            if ((address >> 16) != segment) {
                segment = address >> 16;
                const uint8_t upper[2] = {static_cast<uint8_t>(segment >> 8),
                                          static_cast<uint8_t>(segment)};
                intel_line(out, 4, 0, upper, 2);
            }
            // A line stays within its 64 KB segment.
            const std::size_t count =
                std::min<std::size_t>({kLineBytes, data.size() - at, 0x10000 - (address & 0xFFFF)});
            intel_line(out, 0, address & 0xFFFF, data.data() + at, count);
            at += count;
        }
    }
    intel_line(out, 1, 0, nullptr, 0);
    return out;
}

std::string s_records(const Memory& memory) {
    const bool wide = !memory.empty() && memory.end() > 0x10000;
    const int address_bytes = wide ? 3 : 2;
    std::string out;
    srecord_line(out, '0', 0, 2, nullptr, 0);
    unsigned long lines = 0;
    for (const auto& [start, data] : memory.runs()) {
        for (std::size_t at = 0; at < data.size(); at += kLineBytes) {
            const std::size_t count = std::min(kLineBytes, data.size() - at);
            srecord_line(out, wide ? '2' : '1', start + static_cast<uint32_t>(at), address_bytes,
                         data.data() + at, count);
            ++lines;
        }
    }
    if (lines <= 0xFFFF) {
        srecord_line(out, '5', static_cast<unsigned>(lines), 2, nullptr, 0);
    } else {
        srecord_line(out, '6', static_cast<unsigned>(lines), 3, nullptr, 0);
    }
    srecord_line(out, wide ? '8' : '9', 0, address_bytes, nullptr, 0);
    return out;
}

}  // namespace

std::optional<LoadFormat> load_format_named(std::string_view name) {
    const std::string n = lower(name);
    if (n == "ihex" || n == "intel" || n == "hex") {
        return LoadFormat::IntelHex;
    }
    if (n == "srec" || n == "motorola" || n == "s-record") {
        return LoadFormat::SRecord;
    }
    if (n == "binary" || n == "bin" || n == "raw") {
        return LoadFormat::Binary;
    }
    return std::nullopt;
}

std::optional<LoadFormat> load_format_of(std::string_view path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return std::nullopt;
    }
    const std::string ext = lower(path.substr(dot + 1));
    for (const char* e : {"hex", "ihx", "ihex", "h86"}) {
        if (ext == e) {
            return LoadFormat::IntelHex;
        }
    }
    for (const char* e : {"s19", "s28", "s37", "srec", "mot", "mhx", "s", "sx"}) {
        if (ext == e) {
            return LoadFormat::SRecord;
        }
    }
    if (ext == "bin" || ext == "raw") {
        return LoadFormat::Binary;
    }
    return std::nullopt;
}

#if XBITOOL_SRECORD
Memory read_load_file(const std::string& path, LoadFormat format, uint32_t binary_address) {
    // SRecord ends the process on a file it cannot open, before a quit object can be given to
    // it, and would wait on a FIFO or read a device for ever; such a file is refused here first.
    regular_file_size(path);
    ThrowingQuit quit;
    Memory memory;
    srecord::input_file::pointer input;
    switch (format) {
        case LoadFormat::IntelHex:
            input = srecord::input_file_intel::create(path);
            break;
        case LoadFormat::SRecord:
            input = srecord::input_file_motorola::create(path);
            break;
        case LoadFormat::Binary:
            input = srecord::input_file_binary::create(path);
            break;
    }
    input->set_quit(quit);
    srecord::record record;
    while (input->read(record)) {
        if (record.get_type() != srecord::record::type_data || record.get_length() == 0) {
            continue;
        }
        const uint64_t address =
            uint64_t{record.get_address()} + (format == LoadFormat::Binary ? binary_address : 0);
        if (address + record.get_length() > 0xFFFFFF) {
            fail(kUsage, path + ": data at " + hex(address + record.get_length() - 1, 6) +
                             ": data records have 24-bit addresses below FFFFFFh (which marks an "
                             "end record)");
        }
        if (const auto twice = memory.put(static_cast<uint32_t>(address),
                                          std::span(record.get_data(), record.get_length()))) {
            fail(kUsage, path + ": address " + hex(*twice, 6) + " is set twice");
        }
    }
    return memory;
}
#else
// Without SRecord only a binary file can be read: its bytes, whole, at `binary_address`.
Memory read_load_file(const std::string& path, LoadFormat format, uint32_t binary_address) {
    if (format != LoadFormat::Binary) {
        fail(kUsage, path + ": this xbitool reads binary load files only (--input-format binary)");
    }
    const std::vector<uint8_t> bytes = read_file(path, 0x1000000);
    Memory memory;
    if (bytes.empty()) {
        return memory;
    }
    if (uint64_t{binary_address} + bytes.size() > 0xFFFFFF) {
        fail(kUsage, path + ": data at " + hex(uint64_t{binary_address} + bytes.size() - 1, 6) +
                         ": data records have 24-bit addresses below FFFFFFh (which marks an "
                         "end record)");
    }
    (void)memory.put(binary_address, std::span(bytes.data(), bytes.size()));
    return memory;
}
#endif

std::string load_file_bytes(const Memory& memory, LoadFormat format, uint8_t fill) {
    switch (format) {
        case LoadFormat::IntelHex:
            return intel_hex(memory);
        case LoadFormat::SRecord:
            return s_records(memory);
        case LoadFormat::Binary:
            break;
    }
    if (memory.empty()) {
        return {};
    }
    std::string out(memory.end() - memory.lowest(), static_cast<char>(fill));
    for (const auto& [start, data] : memory.runs()) {
        std::copy(data.begin(), data.end(), out.begin() + (start - memory.lowest()));
    }
    return out;
}

}  // namespace xbitool
