#pragma once

// The commands of xbitool. Each returns the exit status or fails (tool::fail).

#include <cstdint>
#include <optional>
#include <string>

#include "software.h"

namespace xbitool {

// Data records carry this many data bytes unless told otherwise, and at most the largest count
// the block reader takes (71-byte records).
inline constexpr unsigned kDefaultRecordData = 64;
inline constexpr unsigned kMaxRecordData = 66;

struct BuildOptions {
    std::string header;    // the header description
    std::string software;  // the load file
    std::string output;
    std::optional<LoadFormat> format;
    uint32_t address = 0;  // of a binary load file
    unsigned record_data = kDefaultRecordData;
};
int build(const BuildOptions& options);

int info(const std::string& image);
int verify(const std::string& image);

struct ExtractOptions {
    std::string image;
    std::string output;
    std::optional<LoadFormat> format;
    uint8_t fill = 0xFF;
};
int extract(const ExtractOptions& options);

// Whether a flash dump (the flash's bytes from address `base` on) holds every byte of the
// image's data records: 0 it does, 1 it does not (the first difference is named).
int compare(const std::string& image, const std::string& dump, uint32_t base);

int bundle(const std::string& image, const std::string& program, const std::string& output);
int unbundle(const std::string& file, const std::string& image_output,
             const std::string& program_output);

}  // namespace xbitool
