#pragma once

// The XBI reader (module lesen), data-area half: a pass over the data records of an XBI file or of
// an image appended to another file, block by block into the caller's buffer, and files of data
// records (update software) read whole. Data record: three address bytes (big-endian), a count n,
// n data bytes and a check byte, the XOR of the n + 4 bytes before it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace torv {

// Where the data area of the file in hand lies; filled by InitXbiFileInfo.
struct XbiFileInfo {
    uint32_t file_size = 0;
    uint32_t image_start = 0;   // file offset of an appended image (0 for a plain file)
    uint32_t image_length = 0;  // N of an appended image
    uint32_t header_bytes = 0;
    uint32_t data_start = 0;    // file offset of the first data record
    uint32_t data_end = 0;      // file offset behind the data area
    uint16_t trailer_size = 0;  // 13 behind an appended image, else 0
    uint16_t appended = 0;
    uint16_t ready = 0;
};

// The reader's file information (read-only; InitXbiFileInfo fills it).
[[nodiscard]] const XbiFileInfo& xbi_file_info();

// Prepares a pass over the data area: result 0, 1 image length, 2 size, 3 header, 4 marker check.
// A new pass starts at the first record.
int16_t InitXbiFileInfo(std::string_view file_name);

// Called with (bytes of the data area, bytes consumed so far) whenever the whole percentage
// consumed grows, and once more after the last block.
using XbiProgress = void (*)(uint32_t total, uint32_t consumed);

// Delivers the next block of whole, verified records. The buffer holds read_size + reserve bytes;
// up to read_size bytes are read, and a record is started only while more than `reserve` bytes of
// the block remain (at the end of the file: more than the trailer), so read_size has to exceed
// the reserve by a record. The caller uses exactly `bytes` from the start of the buffer; the next
// call goes on with the first record not delivered.
// Result 0, 2 seek, 3 open, 4 read, 5 destroyed record (the bytes of the good records before it
// are given out), 7 file information not ready. `more` is 0 after the block that reached the end
// of the file.
int16_t ReadXbiBlock(std::string_view file_name, uint8_t* buffer, uint16_t read_size,
                     uint16_t reserve, XbiProgress progress, uint16_t& more, uint16_t& bytes,
                     uint16_t& records);

// Reads a whole file of data records (up to buffer_size bytes): result 0, 1 open, 2 read,
// 3 destroyed record (bytes then counts the good records before it). A file without a record is
// destroyed at byte 0. The reserve is the caller's margin behind the file's bytes.
int16_t ReadRecordFile(std::string_view file_name, uint8_t* buffer, uint16_t buffer_size,
                       uint16_t reserve, uint32_t& bytes, uint32_t& records);

// Checks the record at `record`, of which `available` bytes are in memory: true with its size
// (n + 5) when it lies whole within them and its check byte agrees, else false with size 0.
bool CheckDataRecord(const uint8_t* record, std::size_t available, uint16_t& size);

}  // namespace torv
