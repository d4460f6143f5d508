/*
 * Walks the data records of an XBI image in blocks and checks the check byte of each record it
 * hands out. InitXbiFileInfo works out where the data area lies and sets the shared reader state;
 * ReadXbiBlock then goes on from the position kept there, call after call, until `more` is 0.
 * ReadRecordFile reads a file of bare records in one go and leaves that position alone. Both rely
 * on CheckDataRecord to find where a record ends, so a bad record stops the walk.
 */
#include "files/xbi_data.h"

#include <algorithm>

#include "files/xbi.h"
#include "files/xbi_state.h"

namespace torv {
namespace {

using xbi_detail::set_error;
using xbi_detail::state;
using xbi_detail::trace;

constexpr uint16_t kTraceReadError = 1033;
constexpr uint16_t kTraceBlockRead = 1038;
constexpr uint16_t kTraceRecordGood = 8197;

// The smallest record: three address bytes, the count, the check byte.
constexpr std::size_t kRecordOverhead = 5;

}  // namespace

const XbiFileInfo& xbi_file_info() {
    return state().info;
}

int16_t InitXbiFileInfo(std::string_view file_name) {
    xbi_detail::ReaderState& s = state();
    XbiFileInfo& info = s.info;
    // Clearing first also drops `ready`, which is set again only at the very end; after a failed
    // call ReadXbiBlock therefore answers 7 instead of using half-filled offsets.
    info = {};
    // A pass begins at the first record, also after a pass that was given up half-way.
    s.consumed = 0;
    s.last_percent = 0;

    uint16_t appended = 0;
    if (ReadKennung(file_name, appended) != 0) {
        return 4;
    }
    XbiHeader header;  // only its byte count is wanted
    uint32_t header_bytes = 0;
    if (appended != 0) {
        uint32_t length = 0;
        if (ReadXbiLength(file_name, length) != 0) {
            return 1;
        }
        const std::optional<int64_t> size = xbi_detail::file_size(file_name);
        if (!size || *size > kXbiMaxFileBytes) {
            return 2;
        }
        info.file_size = static_cast<uint32_t>(*size);
        info.trailer_size = kXbiTrailerBytes;
        info.appended = 1;
        if (ReadXbiHeader(file_name, header, header_bytes) != kXbiOk) {
            return 3;
        }
        // Offsets are counted back from the end of the file: with 1000 bytes, N = 600 and a
        // 100-byte header, the image starts at 387, its data at 487, and the data ends at 987.
        info.image_start = info.file_size - kXbiTrailerBytes - length;
        info.data_start = info.image_start + header_bytes;
        info.data_end = info.file_size - kXbiTrailerBytes;
        info.image_length = length;
    } else {
        const std::optional<int64_t> size = xbi_detail::file_size(file_name);
        if (!size || *size > kXbiMaxFileBytes) {
            return 2;
        }
        info.file_size = static_cast<uint32_t>(*size);
        info.appended = 0;
        if (ReadXbiHeader(file_name, header, header_bytes) != kXbiOk) {
            return 3;
        }
        info.data_start = header_bytes;
        info.data_end = info.file_size;
    }
    info.header_bytes = header_bytes;
    info.ready = 1;
    FreeXbiHeader(header);
    return 0;
}

int16_t ReadXbiBlock(std::string_view file_name, uint8_t* buffer, uint16_t read_size,
                     uint16_t reserve, XbiProgress progress, uint16_t& more, uint16_t& bytes,
                     uint16_t& records) {
    xbi_detail::ReaderState& s = state();
    bytes = 0;
    records = 0;
    if (s.info.ready == 0) {
        return 7;
    }
    more = 1;

    platform::File file = OpenForReading(file_name);
    if (!file.is_open()) {
        return 3;
    }
    // The file is opened anew for each block, so `consumed` alone carries the position; the sum is
    // made in 64 bits so that it cannot wrap.
    const int64_t block_start = int64_t{s.info.data_start} + s.consumed;
    if (file.seek(block_start, platform::Whence::Begin) < 0) {
        set_error("\nfseek-Error!");
        return 2;
    }
    const int64_t got = file.read(buffer, read_size);
    if (got < 0) {
        trace(kTraceReadError, " %s ", 1, file_name);
        set_error("\nFehler beim fread aufgetreten!");
        return 4;
    }
    trace(kTraceBlockRead, " %d ", 2, static_cast<uint16_t>(got));

    // At the end of the file every byte read counts but the trailer; before it, the last
    // `reserve` bytes of the block are left for the next one, so that no record is cut.
    std::size_t limit = read_size;
    // A record takes up to 260 bytes (n = 255), so a reserve of at least 259 is needed for a sound
    // record never to be cut at the block's end and reported as destroyed.
    std::size_t keep = reserve;
    // A short read marks the end of the file. If the file ends exactly with the block, `more`
    // stays 1 and the next call delivers the rest.
    if (got < read_size) {
        more = 0;
        limit = static_cast<std::size_t>(got);
        keep = s.info.trailer_size;
    }
    // No record reaches behind the data area (into the length and marker of an appended image).
    const int64_t data_left = std::max<int64_t>(0, int64_t{s.info.data_end} - block_start);
    const std::size_t data_in_block = static_cast<std::size_t>(std::min(got, data_left));
    const uint32_t total =
        s.info.data_end > s.info.data_start ? s.info.data_end - s.info.data_start : 0;

    std::size_t count = 0;
    uint16_t good = 0;
    while (limit - count > keep) {
        uint16_t size = 0;
        // The subtraction cannot wrap, because an accepted record never exceeds the bytes
        // available to it.
        if (!CheckDataRecord(buffer + count, data_in_block - count, size)) {
            bytes = static_cast<uint16_t>(count);
            records = good;
            // The offset counts from the start of the data area, across blocks. `consumed` stays
            // at the bad record, so another call meets it again until InitXbiFileInfo resets the
            // pass.
            set_error(format("\nDie Datei ist ab Daten-Byte %u zerstoert!", s.consumed));
            return 5;
        }
        count += size;
        s.consumed += size;
        ++good;
        if (total != 0) {
            const uint32_t percent = s.consumed * 100u / total;
            // With a total of 2000, the callback first comes once 20 bytes are consumed; a record
            // that crosses several percent causes one call.
            if (percent > s.last_percent) {
                s.last_percent = static_cast<uint16_t>(percent);
                if (progress != nullptr) {
                    progress(total, s.consumed);
                }
            }
        }
    }
    bytes = static_cast<uint16_t>(count);
    records = good;
    if (more == 0) {
        if (progress != nullptr) {
            progress(total, s.consumed);
        }
        // The information stays ready, so a further call would begin again at the first record.
        s.consumed = 0;
        s.last_percent = 0;
    }
    return 0;
}

int16_t ReadRecordFile(std::string_view file_name, uint8_t* buffer, uint16_t buffer_size,
                       uint16_t /*reserve*/, uint32_t& bytes, uint32_t& records) {
    bytes = 0;
    records = 0;
    platform::File file = OpenForReading(file_name);
    if (!file.is_open()) {
        return 1;
    }
    const int64_t got = file.read(buffer, buffer_size);
    if (got < 0) {
        set_error("\nFehler beim fread aufgetreten!");
        return 2;
    }
    // The first record is checked before the bytes are counted: a file without one is
    // destroyed at its first byte.
    const std::size_t length = static_cast<std::size_t>(got);
    std::size_t good_bytes = 0;
    uint32_t good = 0;
    do {
        uint16_t size = 0;
        // A record cut off by the end of the buffer also counts as destroyed.
        if (!CheckDataRecord(buffer + good_bytes, length - good_bytes, size)) {
            bytes = static_cast<uint32_t>(good_bytes);
            records = good;
            set_error(format("\nDie Datei ist ab Daten-Byte %u zerstoert!",
                             static_cast<uint32_t>(good_bytes)));
            return 3;
        }
        good_bytes += size;
        ++good;
    } while (length - good_bytes > 0);
    bytes = static_cast<uint32_t>(good_bytes);
    records = good;
    return 0;
}

bool CheckDataRecord(const uint8_t* record, std::size_t available, uint16_t& size) {
    size = 0;
    // The count sits at index 3, so the length has to be checked before it is read.
    if (available < kRecordOverhead) {
        return false;
    }
    const std::size_t n = record[3];
    if (n + kRecordOverhead > available) {
        return false;
    }
    uint8_t check = 0;
    // For 00 10 00 02 AA 55 (hex) the XOR is ED, which has to stand at index 6; the size is then
    // 7.
    for (std::size_t i = 0; i < n + 4; ++i) {
        check ^= record[i];
    }
    if (check != record[n + 4]) {
        return false;
    }
    size = static_cast<uint16_t>(n + kRecordOverhead);
    trace(kTraceRecordGood, " %c %c %c ", 3, record[0], record[1], record[2]);
    return true;
}

}  // namespace torv
