#pragma once

// The mobile software as load files: Intel HEX and Motorola S-records read through the SRecord
// library, raw binary at a given address; and the same formats written back out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memory.h"

namespace xbitool {

enum class LoadFormat { IntelHex, SRecord, Binary };

[[nodiscard]] std::optional<LoadFormat> load_format_named(std::string_view name);
// The format a file name's extension stands for (.hex, .s19, .bin and their kin).
[[nodiscard]] std::optional<LoadFormat> load_format_of(std::string_view path);

// The data of a load file; a binary file's bytes start at `binary_address`. Fails with kUsage on
// unreadable or malformed input and on data that sets an address twice.
Memory read_load_file(const std::string& path, LoadFormat format, uint32_t binary_address);

// The bytes of a load file holding `memory`; a binary file runs from the lowest address to the
// highest, with `fill` in the gaps.
std::string load_file_bytes(const Memory& memory, LoadFormat format, uint8_t fill);

}  // namespace xbitool
