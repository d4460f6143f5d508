// ReadXbiHeader on any file. The first input byte chooses the shape: bit 0 appends the rest to
// a small program with its length and marker, bit 1 puts the identifier in front of it (so that
// the header records are reached at once), bit 2 scrambles with a key of the environment.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/xbi.h"
#include "fuzz_pc.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool terminated(const char* text, std::size_t capacity) {
    return std::memchr(text, '\0', capacity) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace torv;
    if (size == 0) {
        return 0;
    }
    const uint8_t shape = data[0];
    std::vector<uint8_t> image;
    if (shape & 2) {
        image.assign(kXbiIdentifier.begin(), kXbiIdentifier.end());
        image.push_back(kXbiIdentifierEnd);
    }
    image.insert(image.end(), data + 1, data + size);
    std::vector<uint8_t> file;
    std::size_t image_start = 0;
    if (shape & 1) {
        file = {0x7F, 'E', 'L', 'F', 1, 2, 3};
        image_start = file.size();
        file.insert(file.end(), image.begin(), image.end());
        const auto n = static_cast<uint32_t>(image.size());
        for (const int shift : {24, 16, 8, 0}) {
            file.push_back(static_cast<uint8_t>(n >> shift));
        }
        file.insert(file.end(), kXbiMarker.begin(), kXbiMarker.end());
    } else {
        file = image;
    }
    if (shape & 4) {
        fuzz::fuzz_host().set_env("TORV_XBI_KEY", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
    } else {
        fuzz::fuzz_host().unset_env("TORV_XBI_KEY");
    }
    fuzz::write_input("h.xbi", file.data(), file.size());

    XbiHeader header;
    uint32_t header_bytes = 0;
    const int16_t result = ReadXbiHeader("h.xbi", header, header_bytes);
    if (result == kXbiOk) {
        // The reader does not stop at the end of an appended image: a header may run on into
        // its length and marker, never beyond the file.
        require(header_bytes >= kXbiIdentifierBytes + 6 &&
                header_bytes <= file.size() - image_start);
    }
    // Whatever the file held, the header stays within its fields and buffers.
    require(header.info_text_length <= header.info_text.size());
    require(header.add_map_info.size() == 0 ||
            header.add_map_info.size() == header.add_map_info_size);
    require(terminated(header.sw_date, sizeof header.sw_date) &&
            terminated(header.text22, sizeof header.text22) &&
            terminated(header.mobile, sizeof header.mobile) &&
            terminated(header.text62, sizeof header.text62));
    for (const LibInfo& e : header.lib_info) {
        require(e.first_length <= LibInfo::kFirstSize && e.second_length <= LibInfo::kSecondSize);
    }
    require(platform::open_file_count() == 0);
    FreeXbiHeader(header);
    return 0;
}
