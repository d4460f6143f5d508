#pragma once

// The update software (TSW) and the two passes over the XBI data area: the update software from
// the TEST_SW file or a built-in image, the version lines of the built-in images, the data check
// before the update, the transmission of the mobile software block by block, and the two records
// the program builds itself (end record, date stamp).

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "files/xbi_data.h"
#include "platform/pc.h"

namespace torv {

// The update software to send.
struct TswImage {
    uint32_t bytes = 0;    // bytes of complete records
    uint32_t records = 0;  // record count, for the sender's counters
    const uint8_t* data = nullptr;
};

// Results of CheckMswData.
enum CheckMswResult : uint16_t {
    kCheckOk = 0,
    kCheckNoBuffer = 1,
    kCheckFileInfoFailed = 2,
    kCheckDestroyedRecord = 3,
    kCheckReadFailed = 4,
    kCheckNoRecords = 5,  // the data area holds no data record
};

// Results of SendMswData besides the send results of daten_senden (1 to 4, FFh).
enum SendMswResult : int {
    kSendMswOk = 0,
    kSendMswNoBuffer = 5,
    kSendMswFileInfoFailed = 7,
    kSendMswDestroyedRecord = 8,
    // A block could not be read (open, seek or read error, file information lost) or brought no
    // record although more were to follow.
    kSendMswReadFailed = 9,
};

// Fills the image: from the TEST_SW file when the settings name one (ending the program when it
// cannot be read), else the built-in image for the settings' resolved ASIC type and the boot
// family.
void ReadUpdateSoftware(TswImage& image, const Settings& settings, int boot_family);

// Takes the built-in image for the ASIC type (0 Lindhaven, 1 Mosbruck) and boot family, or
// prints a refusal line on the error output and leaves the image as it was.
void SelectBuiltInTsw(TswImage& image, int asic_type, int boot_family);

// The next version line of the built-in images ("1.33 : 16.06.99 V1...3 Lindhaven"). Returns 1
// while more lines follow; 0 for the fifth, after which the next call starts again.
int NextTswVersionLine(std::string& line);

// Reads and checks every record of the XBI file's data area. Gives out the number of records;
// for a destroyed record (result 3), the bytes of good records before it. `visit`, when given,
// sees each block of good records as it was read (xbitool's verify reads the data area through
// this very pass, so that it gives the run's verdict).
using MswBlockVisitor = std::function<void(std::span<const uint8_t> records)>;

// The address of the record that ends a data area.
inline constexpr uint32_t kEndRecordAddress = 0xFFFFFF;
// A data record of such a block: three address bytes, the count, the data and a checksum.
struct DataRecord {
    uint32_t address;
    std::span<const uint8_t> data;
};
// Calls `visit` with each record of `block`, a block of whole records as the data check reads it.
template <typename Visit>
void for_each_record(std::span<const uint8_t> block, Visit&& visit) {
    constexpr std::size_t kHead = 4;  // the address and the count
    for (std::size_t at = 0; at + kHead < block.size();) {
        const std::size_t n = block[at + 3];
        if (at + kHead + n >= block.size()) {
            return;  // no whole record: not one of the data check's blocks
        }
        const uint32_t address =
            uint32_t{block[at]} << 16 | uint32_t{block[at + 1]} << 8 | block[at + 2];
        visit(DataRecord{address, block.subspan(at + kHead, n)});
        at += kHead + n + 1;
    }
}
[[nodiscard]] uint16_t CheckMswData(std::string_view xbi_name, XbiProgress progress,
                                    uint32_t& total_records, uint32_t& bad_offset,
                                    const MswBlockVisitor& visit = {});

// Sends the data area block by block with daten_senden: mode 2 with the record total of the data
// check, mode 1 when there was none (0). Result 0, a SendMswResult, or the send result that ended
// the transmission; for a destroyed record the bytes of good records before it.
[[nodiscard]] int SendMswData(int port, std::string_view xbi_name, uint32_t total_records,
                              XbiProgress progress, uint32_t& bad_offset);

// The end record FFh FFh FFh 01h 04h FAh.
[[nodiscard]] int SendEndRecord(int port);

// The date-stamp record: the PC's date and time as "DD.MM.YYhh:mm:ss" at the address.
[[nodiscard]] int SendDateStampRecord(int port, uint32_t date_stamp_address);

constexpr std::size_t kDateStampRecordSize = 21;
[[nodiscard]] std::array<uint8_t, kDateStampRecordSize> build_date_stamp_record(
    uint32_t date_stamp_address, const platform::LocalTime& now);

void reset_update_software();

}  // namespace torv
