// A pass over a data area of any bytes, and the same bytes as a record file. The first input byte
// chooses the shape: bit 0 appends the image to a small program with its length and marker, bits
// 1 and 2 choose the read size. The rest follows a minimal header as the data area.

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "files/xbi.h"
#include "files/xbi_data.h"
#include "fuzz_pc.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

constexpr uint16_t kReserve = 70;
constexpr uint16_t kReadSizes[] = {150, 300, 1000, 60000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace torv;
    if (size == 0) {
        return 0;
    }
    const uint8_t shape = data[0];
    const std::vector<uint8_t> area(data + 1, data + size);
    std::vector<uint8_t> image(kXbiIdentifier.begin(), kXbiIdentifier.end());
    image.push_back(kXbiIdentifierEnd);
    // Tag 16 (version 0.99) and the end record.
    for (const uint8_t b :
         {0xFF, 0xFF, 0xFE, 0x03, 0x10, 0x00, 0x63, 0x8E, 0xFF, 0xFF, 0xFE, 0x01, 0x04, 0xFB}) {
        image.push_back(b);
    }
    image.insert(image.end(), area.begin(), area.end());
    std::vector<uint8_t> file;
    if (shape & 1) {
        file = {0x7F, 'E', 'L', 'F'};
        file.insert(file.end(), image.begin(), image.end());
        const auto n = static_cast<uint32_t>(image.size());
        for (const int shift : {24, 16, 8, 0}) {
            file.push_back(static_cast<uint8_t>(n >> shift));
        }
        file.insert(file.end(), kXbiMarker.begin(), kXbiMarker.end());
    } else {
        file = image;
        // A plain file that ends with the marker is an appended image to every reader.
        if (file.size() >= kXbiMarker.size() &&
            std::memcmp(file.data() + file.size() - kXbiMarker.size(), kXbiMarker.data(),
                        kXbiMarker.size()) == 0) {
            return 0;
        }
    }
    fuzz::write_input("d.xbi", file.data(), file.size());

    // One buffer for each read size, made once: a fresh 60 KB a run would cost more than the
    // pass. What the reader writes beyond it still ends the run.
    const std::size_t size_index = (shape >> 1) & 3;
    const uint16_t read_size = kReadSizes[size_index];
    static std::vector<uint8_t> buffers[std::size(kReadSizes)];
    std::vector<uint8_t>& buffer = buffers[size_index];
    buffer.resize(read_size + kReserve);
    require(InitXbiFileInfo("d.xbi") == 0);
    require(xbi_file_info().data_end - xbi_file_info().data_start == area.size());
    std::vector<uint8_t> delivered;
    uint16_t more = 1;
    int16_t result = 0;
    while (more == 1) {
        uint16_t bytes = 0;
        uint16_t records = 0;
        result = ReadXbiBlock("d.xbi", buffer.data(), read_size, kReserve, nullptr, more, bytes,
                              records);
        require(bytes <= read_size);
        // What a block gives out is whole records that check.
        std::size_t at = 0;
        for (uint16_t i = 0; i < records; ++i) {
            uint16_t record_size = 0;
            require(CheckDataRecord(buffer.data() + at, bytes - at, record_size));
            at += record_size;
        }
        require(at == bytes);
        delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + bytes);
        if (result != 0) {
            break;
        }
        require(more == 0 || records > 0);  // every block before the last makes progress
    }
    require(result == 0 || result == 5);
    // The blocks are the data area from its start, and all of it when the pass succeeded.
    require(delivered.size() <= area.size() &&
            std::equal(delivered.begin(), delivered.end(), area.begin()));
    require(result != 0 || delivered.size() == area.size());

    // The same bytes as an update-software file.
    fuzz::write_input("tsw.bin", area.data(), area.size());
    std::vector<uint8_t> whole(area.size() + kReserve);
    uint32_t bytes = 0;
    uint32_t records = 0;
    if (whole.size() <= 0xFFFF) {
        const int16_t r = ReadRecordFile(
            "tsw.bin", whole.data(), static_cast<uint16_t>(whole.size()), kReserve, bytes, records);
        require((r == 0 && bytes == area.size()) || (r == 3 && bytes <= area.size()));
        require(std::equal(whole.begin(), whole.begin() + bytes, area.begin()));
    }
    require(platform::open_file_count() == 0);
    return 0;
}
