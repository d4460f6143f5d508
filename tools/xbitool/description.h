#pragma once

// The header description: a small text of `field = value` lines naming the fields of the XBI
// header, from which `build` writes the header records and in which `info` shows a header. Lines
// starting with # are comments.
//
//   xbi_version = 99                 format version in hundredths (below 95: the old scrambling)
//   sw_date = 24.05.01               texts bare or "quoted" with \n \t \\ \" \xHH escapes
//   erase_area = 0x10000 0x1FFFF     lists: one line per element
//   lib_info = "library" "2.07"      first part, and second part when the element is closed
//   info_text = "line one\nline two" written as tag-32 pieces between tags 34 and 33
//   add_map_info = 01 02 03 0a       bytes in hexadecimal, written as tags 80, 81..., 82
//   record = 99 01 02                a raw record: tag and payload bytes, as they stand
//
// Records are written in the order in which their fields are first named; the fields one record
// carries (sw_date and sw_time, the compression values...) go out together, and a field not
// named is not written at all.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/xbi.h"

namespace xbitool {

struct Description {
    torv::XbiHeader header;  // the values named, defaults elsewhere
    struct Item {
        uint8_t tag;                 // the record group, or the raw record's tag
        std::size_t raw = SIZE_MAX;  // index into raw_records for a raw record
    };
    std::vector<Item> order;
    std::vector<std::vector<uint8_t>> raw_records;  // payloads of the raw records
};

// Fails with kUsage, naming `source` and the line.
Description parse_description(std::string_view text, const std::string& source);

// The header records of the description, the tag-4 record last.
std::vector<uint8_t> header_records(const Description& description, const torv::XbiKey& key);

// The header as a description that `build` reads back into the same header.
std::string describe(const torv::XbiHeader& header);

}  // namespace xbitool
