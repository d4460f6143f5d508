#include "commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "description.h"
#include "files/memory.h"
#include "files/update_software.h"
#include "files/xbi.h"
#include "files/xbi_data.h"
#include "memory.h"
#include "platform/files.h"
#include "tool.h"

namespace xbitool {
namespace {

using torv::XbiHeader;
using Bytes = std::vector<uint8_t>;

void warn(const std::string& message) {
    std::cerr << "xbitool: warning: " << shown(message) << '\n';
}

// Called before any file is touched, so that an unusable key is reported as wrong usage and not as
// a damaged image.
void require_key() {
    std::size_t length = 0;
    if (!torv::xbi_key(&length)) {
        fail(kUsage, "TORV_XBI_KEY must hold a key of " + std::to_string(torv::kXbiKeyLength) +
                         " characters, not " + std::to_string(length));
    }
}

// The image is read through torv's reader, which seeks: the standard input cannot serve.
void require_image_file(const std::string& path) {
    if (path == kStandardOutput) {
        fail(kUsage,
             "an image is read from a file; \"-\" (the standard input) cannot be read "
             "that way");
    }
}

// The permission bits, with setuid, setgid and sticky, but without the file type: 0100755 gives
// 0755. A file that cannot be examined gets 0755.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
}

// Where the image lies in its file.
struct Location {
    // For a plain image the start is 0 and the length is the file's size. For an appended one the
    // file holds the program, the image, the image's length and the marker, in that order, and
    // start and length cover the image alone.
    bool appended = false;
    uint64_t file_size = 0;
    uint64_t image_start = 0;
    uint64_t image_length = 0;
};

// Tells a plain image from an appended one and computes its bounds; whether the bytes there form
// an image is left to read_header. A result of 2 from ReadKennung is taken as a file too short,
// any other nonzero result as a failed read.
Location locate(const std::string& path) {
    require_image_file(path);
    Location loc;
    loc.file_size = regular_file_size(path);
    uint16_t appended = 0;
    const int16_t kennung = torv::ReadKennung(path, appended);
    if (kennung == 2) {
        fail(kBadImage,
             path + ": " + std::to_string(loc.file_size) + " bytes are too few for an XBI image");
    }
    if (kennung != 0) {
        fail(kUsage, "cannot read " + path);
    }
    loc.appended = appended != 0;
    loc.image_length = loc.file_size;
    if (loc.appended) {
        uint32_t length = 0;
        if (torv::ReadXbiLength(path, length) != 0) {
            fail(kBadImage, path + ": it ends with the marker " + std::string(torv::kXbiMarker) +
                                " but has no room for the image's length before it");
        }
        // Must come before the subtraction below, which is unsigned and would wrap to a huge start
        // if the length field were too large.
        if (length > loc.file_size - torv::kXbiTrailerBytes) {
            fail(kBadImage, path + ": the appended image's length field says " +
                                std::to_string(length) + " bytes, but only " +
                                std::to_string(loc.file_size - torv::kXbiTrailerBytes) +
                                " bytes come before it");
        }
        // Counted back from the end: with a 5000-byte program and a 1000-byte image, the file less
        // its trailer is 6000 bytes, so the image starts at 5000.
        loc.image_start = loc.file_size - torv::kXbiTrailerBytes - length;
        loc.image_length = length;
    }
    return loc;
}

// The decoded header with its length in bytes. The length includes the identifier, as build relies
// on when it compares the reader's count with its own.
struct Header {
    XbiHeader header;
    uint32_t bytes = 0;
};

// The header as torv reads it; a header it refuses is a bad image.
Header read_header(const std::string& path) {
    Header h;
    const int16_t result = torv::ReadXbiHeader(path, h.header, h.bytes);
    switch (result) {
        case torv::kXbiOk:
            return h;
        case torv::kXbiFormat:
            fail(kBadImage, path +
                                ": not an XBI image, or its header is damaged (verify names "
                                "the place)");
        case torv::kXbiHeaderList:
            // One result code stands for two causes, and only the reader's error text tells them
            // apart. The comparison is exact, so a change to that text would have this case
            // reported as lack of memory.
            if (torv::xbi_error_text() == "\nMehr Mapinfo in XBI-Header als angegeben !") {
                fail(kBadImage, path +
                                    ": the map information (tags 80 to 82) does not add up "
                                    "to the size announced");
            }
            fail(kUsage, path + ": out of memory while reading the header");
        case torv::kXbiTooLarge:
            fail(kBadImage, path + ": " + std::to_string(regular_file_size(path)) +
                                " bytes: an XBI image has at most 4294967295, as its sizes are 32 "
                                "bits wide");
        // If the key itself is at fault, require_key ends here with the precise message; otherwise
        // the general one below is used.
        case torv::kXbiBadKey:
            require_key();
            [[fallthrough]];
        default:
            fail(kBadImage, path + ": the header cannot be read (reader result " +
                                std::to_string(result) + ")");
    }
}

// What a pass over the data area found.
struct DataArea {
    uint64_t records = 0;
    uint64_t data_bytes = 0;
    uint64_t end_records = 0;
    uint64_t overlapping = 0;  // records that set an address an earlier record had set
    // Starts at the maximum so that the first record replaces it. It means nothing while records
    // is 0, which info checks before printing it.
    unsigned shortest = UINT_MAX;
    unsigned longest = 0;
    Memory memory;  // the data at its addresses, later records winning
    // Set only for a destroyed record. The counts and the memory then hold just what the pass
    // handed over.
    std::optional<std::string> fault;
    torv::XbiFileInfo info;
};

// Why the record at `offset` of the data area did not pass.
std::string explain_fault(const std::string& path, const torv::XbiFileInfo& info, uint64_t offset) {
    // Reads the record again from the file and tests the possible causes in turn: too few bytes
    // for a record, a count that runs past the data area, a wrong check byte. If none applies, the
    // length is what torv refuses.
    const uint64_t at = info.data_start + offset;
    // Compared first because the difference is unsigned; an offset at or past the end leaves 0
    // bytes.
    const uint64_t available = info.data_end > at ? info.data_end - at : 0;
    std::string where = "data record at data-area offset " + std::to_string(offset) +
                        " (file offset " + std::to_string(at) + ")";
    // The longest record a one-byte count allows is 3 address bytes, the count, 255 data bytes and
    // the check byte, 260 in all. Near the end of the data area only what is left is read.
    Bytes record(std::min<uint64_t>(available, 260));
    platform::File file = platform::File::open_read(path);
    if (!file.is_open() || file.seek(static_cast<int64_t>(at), platform::Whence::Begin) < 0 ||
        file.read(record.data(), record.size()) != static_cast<int64_t>(record.size())) {
        fail(kUsage, "cannot read " + path);
    }
    // The smallest record has 5 bytes: address, count and check byte without data. The address and
    // count are read from the buffer only after this test.
    if (available < 5) {
        return where + ": the data area ends with " + std::to_string(available) +
               " bytes that make no record";
    }
    where += " at address " + hex((record[0] << 16) | (record[1] << 8) | record[2], 6);
    const unsigned n = record[3];
    // Has to precede the check byte test, which reads record[n + 4]. A count of 16 needs 21 bytes.
    if (n + 5u > available) {
        return where + ": its count " + std::to_string(n) + " makes it " + std::to_string(n + 5) +
               " bytes long, past the end of the data area";
    }
    uint8_t check = 0;
    // The check byte is the XOR of address, count and data. For address 001000h, count 2 and data
    // 12h 34h it is 10h ^ 02h ^ 12h ^ 34h = 34h.
    for (unsigned i = 0; i < n + 4; ++i) {
        check ^= record[i];
    }
    if (check != record[n + 4]) {
        return where + ": its check byte is " + hex(record[n + 4], 2) + ", its bytes give " +
               hex(check, 2);
    }
    // Framing and check byte are right at this point, so only the length is left: 71 bytes means
    // at most 66 data bytes.
    return where + ": it is " + std::to_string(n + 5) +
           " bytes long; torv reads records of at most 71 bytes";
}

// The data area read as torv's data check reads it, by the same pass with the same buffer, so
// that an image passes here exactly when it passes there.
DataArea read_data_area(const std::string& path) {
    DataArea area;
    torv::reset_memory();
    torv::MemInit();
    uint32_t records = 0;
    uint32_t bad_offset = 0;
    const uint16_t result = torv::CheckMswData(
        path, nullptr, records, bad_offset, [&area](std::span<const uint8_t> block) {
            torv::for_each_record(block, [&area](const torv::DataRecord& r) {
                const auto n = static_cast<unsigned>(r.data.size());
                ++area.records;
                area.shortest = std::min(area.shortest, n);
                area.longest = std::max(area.longest, n);
                if (r.address == torv::kEndRecordAddress) {
                    ++area.end_records;
                } else {
                    area.data_bytes += n;
                    if (area.memory.put(r.address, r.data)) {
                        ++area.overlapping;
                        area.memory.put(r.address, r.data, true);
                    }
                }
            });
        });
    area.info = torv::xbi_file_info();
    switch (result) {
        case torv::kCheckOk:
            return area;
        case torv::kCheckFileInfoFailed:
            fail(kBadImage, path + ": the data area cannot be found");
        case torv::kCheckDestroyedRecord:
            area.fault = explain_fault(path, area.info, bad_offset);
            return area;
        case torv::kCheckNoRecords:
            area.fault = "the data area holds no data record";
            return area;
        case torv::kCheckNoBuffer:
            fail(kUsage, "out of memory");
        default:
            fail(kUsage, "cannot read " + path);
    }
}

// Every header record framed as torv expects, from the identifier to the tag-4 record.
void verify_header_frames(const std::string& path, const Location& loc) {
    // Walks the raw frames to find the exact place of any damage. verify runs it ahead of
    // read_header, whose own message for a damaged header gives no offset.
    platform::File file = platform::File::open_read(path);
    if (!file.is_open() ||
        file.seek(static_cast<int64_t>(loc.image_start), platform::Whence::Begin) < 0) {
        fail(kUsage, "cannot read " + path);
    }
    // Names a place by its offset in the image and, for an appended image, also by its offset in
    // the file, since the two differ by the length of the program.
    auto place = [&loc](uint64_t offset) {
        std::string text = "image offset " + std::to_string(offset);
        if (loc.appended) {
            text += " (file offset " + std::to_string(loc.image_start + offset) + ")";
        }
        return text;
    };
    uint8_t identifier[torv::kXbiIdentifierBytes] = {};
    const int64_t got = file.read(identifier, sizeof identifier);
    for (std::size_t i = 0; i < torv::kXbiIdentifierBytes; ++i) {
        const uint8_t expected =
            i < torv::kXbiIdentifier.size() ? torv::kXbiIdentifier[i] : torv::kXbiIdentifierEnd;
        // Also catches a short or failed read: the first byte not delivered is named. The signed
        // comparison matters, as a negative result converted to unsigned would look like a very
        // long read.
        if (static_cast<int64_t>(i) >= got || identifier[i] != expected) {
            fail(kBadImage, path + ": " + place(i) + ": not the identifier \"" +
                                std::string(torv::kXbiIdentifier) +
                                "\" and 1Ah that every XBI image starts with");
        }
    }
    uint64_t offset = torv::kXbiIdentifierBytes;
    for (;;) {
        torv::HeaderRecord record;
        torv::RecordFault fault = torv::RecordFault::None;
        // Reads on from the file's current position, so the running offset has to grow by each
        // record's full size to keep naming the right place.
        if (torv::ReadHeaderRecord(file, record, &fault) != 0) {
            fail(kBadImage, path + ": header record at " + place(offset) + ": " +
                                torv::record_fault_text(fault));
        }
        // In an appended image the length and the marker follow, so a read can succeed past the
        // image's end; only this comparison notices it.
        if (offset + record.size() > loc.image_length) {
            fail(kBadImage,
                 path + ": header record at " + place(offset) + ": runs past the end of the image");
        }
        offset += record.size();
        if (record.tag == torv::kTagEnd) {
            return;
        }
    }
}

// A header that names no tool version would need 99.99 (the reader's default), which no torv
// takes: it needs this torv's version instead, written right after the format version.
void need_this_tool_unless_told(Description& d) {
    // Only items whose raw is SIZE_MAX count as naming a tag; any other item is passed over even
    // if its tag is the same.
    const auto named = [](uint8_t tag) {
        return [tag](const Description::Item& item) {
            return item.raw == SIZE_MAX && item.tag == tag;
        };
    };
    if (std::any_of(d.order.begin(), d.order.end(), named(torv::kTagRequiredToolVersion))) {
        return;
    }
    // The value and its place in the order are set together: the header holds the version, and the
    // inserted item gives it its position.
    d.header.required_tool_version = torv::kToolVersion;
    auto at = std::find_if(d.order.begin(), d.order.end(), named(torv::kTagXbiVersion));
    // Without a format version item the new one goes to the front; with one it goes right behind
    // it, so version, X becomes version, required version, X.
    at = at == d.order.end() ? d.order.begin() : at + 1;
    d.order.insert(at, Description::Item{torv::kTagRequiredToolVersion});
}

// Puts the count in front of the fitting word: "1 record", but "0 records" and "2 records".
std::string plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Most significant byte first: 1000 becomes 00h 00h 03h E8h. bundle writes the image's length this
// way.
Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

}  // namespace

// Lays out the identifier, the header records from the description and then the data records in
// one buffer, and hands it to write_file with a callback that reads the header back.
int build(const BuildOptions& o) {
    require_key();
    const torv::XbiKey key = *torv::xbi_key();
    // A size of 0 would also keep the record loop below from ever moving on.
    if (o.record_data == 0 || o.record_data > kMaxRecordData) {
        fail(kUsage, "records carry 1 to " + std::to_string(kMaxRecordData) + " data bytes");
    }
    refuse_same_file(o.output, o.header);
    refuse_same_file(o.output, o.software);
    const Bytes text = read_file(o.header);
    Description description = parse_description(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), o.header);
    need_this_tool_unless_told(description);
    // A format given as an option wins over the one told from the file name.
    const std::optional<LoadFormat> format = o.format ? o.format : load_format_of(o.software);
    if (!format) {
        fail(kUsage, "cannot tell the format of " + o.software +
                         " from its name; give --input-format ihex, srec or binary");
    }
    const Memory software = read_load_file(o.software, *format, o.address);
    if (software.empty()) {
        warn(o.software + " holds no data: the image has no data records");
    }

    Bytes image(torv::kXbiIdentifier.begin(), torv::kXbiIdentifier.end());
    image.push_back(torv::kXbiIdentifierEnd);
    const Bytes header = header_records(description, key);
    image.insert(image.end(), header.begin(), header.end());
    // Taken before the data records are added, so it counts the identifier and the header records:
    // the figure the reader has to arrive at as well.
    const std::size_t header_bytes = image.size();
    for (const auto& [start, data] : software.runs()) {
        // Each run is cut by itself, so no record spans a gap between addresses. With 16 bytes per
        // record, 40 bytes at 1000h become records of 16, 16 and 8 bytes at 1000h, 1010h and
        // 1020h.
        for (std::size_t at = 0; at < data.size(); at += o.record_data) {
            const std::size_t n = std::min<std::size_t>(o.record_data, data.size() - at);
            const uint32_t address = start + static_cast<uint32_t>(at);
            const Bytes head = {static_cast<uint8_t>(address >> 16),
                                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                static_cast<uint8_t>(n)};
            // Starts with the four head bytes and takes in each data byte as it is copied, which
            // gives the same XOR that explain_fault computes.
            uint8_t check = head[0] ^ head[1] ^ head[2] ^ head[3];
            image.insert(image.end(), head.begin(), head.end());
            for (std::size_t i = 0; i < n; ++i) {
                image.push_back(data[at + i]);
                check ^= data[at + i];
            }
            image.push_back(check);
        }
    }
    // What was written has to read back as torv reads it before it takes the output's name.
    write_file(o.output, image, 0644, [&](const std::string& written) {
        XbiHeader check;
        uint32_t check_bytes = 0;
        const int16_t result = torv::ReadXbiHeader(written, check, check_bytes);
        // The length is compared as well, because a reader that accepts the header but ends it
        // elsewhere would look for the data records in the wrong place.
        if (result != torv::kXbiOk || check_bytes != header_bytes) {
            fail(kBadImage, o.output + ": the header described in " + o.header +
                                " does not read back (reader result " + std::to_string(result) +
                                "); nothing written");
        }
    });
    return kOk;
}

// Gathers the whole report before printing it. A destroyed record does not suppress the report: it
// is named there and again on standard error, and the result is then kBadImage.
int info(const std::string& path) {
    require_key();
    const Location loc = locate(path);
    const Header h = read_header(path);
    const DataArea area = read_data_area(path);
    std::string out;
    out += "# " + path + ": " + (loc.appended ? "XBI image appended to a program" : "XBI image") +
           ", " + std::to_string(loc.file_size) + " bytes\n";
    if (loc.appended) {
        out += "# image: file offsets " + std::to_string(loc.image_start) + " to " +
               std::to_string(loc.image_start + loc.image_length) + " (" +
               std::to_string(loc.image_length) + " bytes), then its length and the marker\n";
    }
    char version[16];
    // The version is held in hundredths, with two digits after the point: 105 prints as 1.05.
    std::snprintf(version, sizeof version, "%u.%02u", h.header.xbi_version / 100u,
                  h.header.xbi_version % 100u);
    out += "# header: " + std::to_string(h.bytes) + " bytes, format version " + version +
           (h.header.xbi_version < torv::kXbiFullScrambleVersion ? " (old scrambling: read twice)\n"
                                                                 : "\n");
    out += describe(h.header);
    // The end offset is the first byte after the area. If the bounds are reversed, the size is
    // given as 0, as the unsigned difference would wrap.
    out += "# data area: file offsets " + std::to_string(area.info.data_start) + " to " +
           std::to_string(area.info.data_end) + " (" +
           std::to_string(area.info.data_end > area.info.data_start
                              ? area.info.data_end - area.info.data_start
                              : 0) +
           " bytes)\n";
    out += "# records: " + std::to_string(area.records) + ", " +
           plural(area.data_bytes, "data byte", "data bytes");
    if (area.records != 0) {
        out += ", " + std::to_string(area.shortest) + " to " + std::to_string(area.longest) +
               " data bytes each";
    }
    out += "\n";
    if (area.end_records != 0) {
        out += "# end records (address FFFFFFh): " + std::to_string(area.end_records) + "\n";
    }
    if (area.overlapping != 0) {
        out += "# records setting addresses set before: " + std::to_string(area.overlapping) + "\n";
    }
    out += "# address ranges: " + std::to_string(area.memory.runs().size()) + "\n";
    // Unlike the file offsets above, the last address belongs to the range: 16 bytes from 1000h on
    // are shown as ending at 100Fh.
    for (const auto& [start, data] : area.memory.runs()) {
        out += "#   " + hex(start, 6) + " to " + hex(start + data.size() - 1, 6) + ", " +
               plural(data.size(), "byte", "bytes") + "\n";
    }
    if (area.fault) {
        out += "# destroyed: " + *area.fault + "\n";
    }
    // Flushed so that the report is out before the fault is written to standard error.
    std::cout << shown(out) << std::flush;
    if (area.fault) {
        std::cerr << "xbitool: " << shown(path + ": " + *area.fault) << '\n';
        return kBadImage;
    }
    return kOk;
}

// Goes from the outside in: location, header frames, decoded header, data records. The first fault
// ends the run, whereas a high tool version or overlapping records only bring a warning and the
// result stays kOk.
int verify(const std::string& path) {
    require_key();
    const Location loc = locate(path);
    verify_header_frames(path, loc);
    const Header h = read_header(path);
    const DataArea area = read_data_area(path);
    if (area.fault) {
        fail(kBadImage, path + ": " + *area.fault);
    }
    // An image that needs exactly this tool version passes without a warning, which is why the
    // message gives the version plus one as the bound.
    if (h.header.required_tool_version > torv::kToolVersion) {
        warn(path + ": it needs tool version " + std::to_string(h.header.required_tool_version) +
             (h.header.required_tool_version == 9999 ? " (no tag 17)" : "") +
             "; torv takes only files that need a version below " +
             std::to_string(torv::kToolVersion + 1));
    }
    if (area.overlapping != 0) {
        warn(path + ": " + plural(area.overlapping, "record sets", "records set") +
             " addresses set before");
    }
    std::cout << shown(path) << ": good: " << (loc.appended ? "appended image, " : "")
              << "header of " << h.bytes << " bytes, " << plural(area.records, "record", "records")
              << " with " << plural(area.data_bytes, "data byte", "data bytes") << '\n';
    return kOk;
}

// Writes the collected memory as a load file. The output is not written until the header has been
// accepted and the data area has passed without a fault.
int extract(const ExtractOptions& o) {
    require_key();
    refuse_same_file(o.output, o.image);
    // This and the next call are made for their checks alone; their results are not used.
    locate(o.image);
    read_header(o.image);
    const DataArea area = read_data_area(o.image);
    if (area.fault) {
        fail(kBadImage, o.image + ": " + *area.fault);
    }
    if (area.overlapping != 0) {
        warn(o.image + ": " + plural(area.overlapping, "record sets", "records set") +
             " addresses set before; the later bytes are written");
    }
    // The order of choice is the option, then the output's name, then binary.
    const LoadFormat format =
        o.format.value_or(load_format_of(o.output).value_or(LoadFormat::Binary));
    write_file(o.output, load_file_bytes(area.memory, format, o.fill));
    return kOk;
}

// Compares the image's data with a dump whose first byte lies at address base. It stops at the
// first address that is missing or differs and returns kBadImage; dump bytes that the image does
// not set are not looked at.
int compare(const std::string& image, const std::string& dump, uint32_t base) {
    require_key();
    locate(image);
    read_header(image);
    const DataArea area = read_data_area(image);
    if (area.fault) {
        fail(kBadImage, image + ": " + *area.fault);
    }
    const Bytes flash = read_file(dump);
    for (const auto& [address, bytes] : area.memory.runs()) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Widened to 64 bits so that adding the index cannot wrap.
            const uint64_t at = uint64_t{address} + i;
            // The first test protects the subtraction, which would wrap for an address below base.
            // With base 800000h, address 800010h is byte 16 of the dump.
            if (at < base || at - base >= flash.size()) {
                std::cout << dump << ": the image has data at " << hex(at, 6)
                          << ", which the dump does not hold (it covers " << hex(base, 6) << " to "
                          << hex(uint64_t{base} + flash.size(), 6) << ")\n";
                return kBadImage;
            }
            const uint8_t held = flash[at - base];
            if (held != bytes[i]) {
                std::cout << dump << ": differs from " << image << " at " << hex(at, 6)
                          << ": the image has " << hex(bytes[i], 2) << ", the flash "
                          << hex(held, 2) << "\n";
                return kBadImage;
            }
        }
    }
    std::cout << dump << ": holds every data record of " << image << " ("
              << plural(area.records, "record", "records") << ", "
              << plural(area.data_bytes, "data byte", "data bytes") << ")\n";
    return kOk;
}

// Writes the program, the image, the image's length in four bytes and the marker, the layout that
// locate takes apart from the end. The image must be a plain one without a destroyed record, and a
// program that already carries an image is refused.
int bundle(const std::string& image, const std::string& program, const std::string& output) {
    require_key();
    refuse_same_file(output, image);
    refuse_same_file(output, program);
    const Location loc = locate(image);
    if (loc.appended) {
        fail(kUsage, image +
                         " is an image bundled with a program already; take it off with "
                         "unbundle first");
    }
    read_header(image);
    const DataArea area = read_data_area(image);
    if (area.fault) {
        fail(kBadImage, image + ": " + *area.fault);
    }
    // Called for its check of the program file; the size is not needed.
    regular_file_size(program);
    uint16_t carries = 0;
    // A nonzero result lets the program pass: a file too short for an image, for example, cannot
    // be carrying one.
    if (torv::ReadKennung(program, carries) == 0 && carries != 0) {
        fail(kUsage, program + " carries an XBI image already; take it off with unbundle first");
    }
    Bytes bytes = read_file(program);
    const Bytes xbi = read_file(image);  // read_header has refused one that is too large
    bytes.insert(bytes.end(), xbi.begin(), xbi.end());
    const Bytes length = be32(static_cast<uint32_t>(xbi.size()));
    bytes.insert(bytes.end(), length.begin(), length.end());
    bytes.insert(bytes.end(), torv::kXbiMarker.begin(), torv::kXbiMarker.end());
    // The bundle takes over the program's mode, so an executable program gives an executable
    // bundle. The callback reads the header from the written file, which tests the length and
    // marker too, as the reader must find the image behind the program.
    write_file(output, bytes, mode_of(program), [&output](const std::string& written) {
        XbiHeader check;
        uint32_t check_bytes = 0;
        if (torv::ReadXbiHeader(written, check, check_bytes) != torv::kXbiOk) {
            fail(kUsage, output + ": the bundle does not read back; nothing written");
        }
    });
    return kOk;
}

// Cuts the file at the offsets from locate without reading header or records, so no key is needed
// and a damaged image can still be taken off. An empty output name means that part is not wanted.
int unbundle(const std::string& file, const std::string& image_output,
             const std::string& program_output) {
    refuse_same_file(image_output, file);
    refuse_same_file(program_output, file);
    // Two empty names are let through, but the same file or the standard output for both is
    // refused, as the two parts would end up in one place.
    if (!image_output.empty() && image_output == program_output) {
        fail(kUsage, "the image and the program cannot both go to " +
                         (image_output == kStandardOutput ? std::string("the standard output")
                                                          : image_output));
    }
    const Location loc = locate(file);
    if (!loc.appended) {
        fail(kBadImage, file + " carries no appended image (it does not end with the marker " +
                            std::string(torv::kXbiMarker) + ")");
    }
    const Bytes bytes = read_file(file);
    // Everything before this point is the program, and the image's length is counted from here, so
    // the length field and the marker go into neither output.
    const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(loc.image_start);
    if (!image_output.empty()) {
        write_file(image_output,
                   Bytes(start, start + static_cast<std::ptrdiff_t>(loc.image_length)));
    }
    if (!program_output.empty()) {
        // The program gets the mode of the bundled file, the counterpart of what bundle does.
        write_file(program_output, Bytes(bytes.begin(), start), mode_of(file));
    }
    return kOk;
}

}  // namespace xbitool
