#pragma once

// The two large software buffers: the MSW buffer, through which the XBI data area is read block
// by block, and the TSW buffer, which holds an update software read from a file. Each is held at
// most once at a time; a second allocation or a second release ends the program.

#include <cstdint>
#include <string_view>

namespace torv {

// More than this much free memory gives the MSW buffer its full size.
constexpr uint32_t kFreeMemoryThreshold = 64000;
// The full MSW buffer.
constexpr uint16_t kMswBufferSize = 60000;
// The part of each buffer beyond its read size, kept for the record walk of the block readers.
constexpr uint16_t kBufferReserve = 70;

// Both slots become free. Called once by the run before the first pass over the data area.
void MemInit();

// The MSW buffer: 60,000 bytes when more than 64,000 bytes are free, else all the free memory.
// Gives out the usable size (buffer size - 70). Returns null, with usable size 0 and the slot
// left free, when no buffer could be had; a second allocation ends the program (exit 40).
[[nodiscard]] uint8_t* MswAlloc(uint16_t& usable_size);

// The TSW buffer for the named update-software file (found whatever the case of its name):
// file size + 70 bytes, given out as the buffer size. Ends the program on a second allocation
// (41), a missing file (1), a file too large for the free memory or for a 16-bit size (70), or
// no memory (19).
[[nodiscard]] uint8_t* TswAlloc(std::string_view file_name, uint16_t& buffer_size);

// Give a buffer back. Releasing a slot that is not in use ends the program (42, 43).
void MswFree(const uint8_t* buffer);
void TswFree(const uint8_t* buffer);

// Releases every buffer still in use; the report at the end of the program calls it. The slots
// keep their states (the program ends right after).
void MemReleaseAll();

// True while a software buffer is held: taken and neither given back nor released at the end.
[[nodiscard]] bool software_buffers_held();

// The largest block of conventional memory the host can still allocate, in bytes.
[[nodiscard]] uint32_t free_memory();

void reset_memory();

}  // namespace torv
