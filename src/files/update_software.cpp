#include "files/update_software.h"

#include "data/phone_code.h"
#include "files/boot_families.h"
#include "files/memory.h"
#include "link/protocol.h"
#include "platform/pc.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "trace/trace.h"

namespace torv {
namespace {

constexpr const char* kModule = "lesen\\dateien";

constexpr int kExitTswOpen = 3;
constexpr int kExitTswRead = 2;
constexpr int kExitTswDestroyed = 210;
constexpr int kExitTswUnknown = 6;

// Results of ReadRecordFile and ReadXbiBlock.
constexpr int16_t kRecordFileOpen = 1;
constexpr int16_t kRecordFileRead = 2;
constexpr int16_t kRecordFileDestroyed = 3;
constexpr int16_t kBlockDestroyed = 5;

constexpr int kLindhaven = 0;
constexpr int kMosbruck = 1;

// The last byte is the XOR of the five before it: FFh ^ FFh ^ FFh = FFh, ^ 01h = FEh, ^ 04h = FAh.
// A change to one of them needs a new last byte.
constexpr uint8_t kEndRecord[] = {0xFF, 0xFF, 0xFF, 0x01, 0x04, 0xFA};

constexpr int kVersionLines = data::kBuiltInTswCount;

struct UpdateSoftwareState {
    uint32_t pass_bytes = 0;    // bytes read in the transmission pass
    int next_version_line = 0;  // 0 to 4
};

UpdateSoftwareState& state() {
    static UpdateSoftwareState s;
    return s;
}

// The record that names a built-in image in the trace, by image.
const TraceRecord* const kTswTrace[data::kBuiltInTswCount] = {
    &trc::kTswLindhaven13,   &trc::kTswMosbruck13,        &trc::kTswV4Mosbruck,
    &trc::kTswEplixMosbruck, &trc::kTswEplixPlusMosbruck,
};

// The outcome of reading the TEST_SW file.
void report_tsw_result(int16_t result, const std::string& name, uint32_t bytes) {
    trace_write(trc::kTswFileResult, result);
    switch (result) {
        case 0:
            return;
        case kRecordFileOpen:
            report_exit<Msg::file_open_error>(kModule, kOperatorError, kExitTswOpen,
                                              HostText{name});
        case kRecordFileRead:
            trace_write(trc::kReadError, name);
            // The file's name is the whole report; it is shown as text, never used as a format.
            report_exit(kModule, kOperatorError, kExitTswRead, "%s", HostText{name});
        case kRecordFileDestroyed:
            trace_write(trc::kDestroyedRecord, bytes);
            report_exit<Msg::tsw_read_error>(kModule, kOperatorError, kExitTswDestroyed);
        default:
            report_exit<Msg::tsw_read_unknown_error>(kModule, kInternalError, kExitTswUnknown);
    }
}

}  // namespace

void ReadUpdateSoftware(TswImage& image, const Settings& settings, int boot_family) {
    if (settings.test_sw_given == 0) {
        trace_write(trc::kTswBuiltIn);
        SelectBuiltInTsw(image, settings.asic_typ, boot_family);
        return;
    }
    const std::string name = settings.test_sw_name.value_or("");
    show<Msg::update_software_reading>();
    trace_write(trc::kTswFromFile);
    uint16_t buffer_size = 0;
    uint8_t* buffer = TswAlloc(name, buffer_size);
    image.data = buffer;
    uint32_t bytes = 0;
    uint32_t records = 0;
    const int16_t result =
        ReadRecordFile(name, buffer, buffer_size, kBufferReserve, bytes, records);
    image.bytes = bytes;
    image.records = records;
    report_tsw_result(result, name, image.bytes);
    trace_write(trc::kTswFile, name, static_cast<uint16_t>(buffer_size - kBufferReserve));
    trace_write(trc::kBytesRead, image.bytes);
}

void SelectBuiltInTsw(TswImage& image, int asic_type, int boot_family) {
    const BootFamily& family = boot_family_row(boot_family);
    if (asic_type != kLindhaven && asic_type != kMosbruck) {
        return;
    }
    const BuiltInTswChoice& choice =
        asic_type == kLindhaven ? family.tsw_lindhaven : family.tsw_mosbruck;
    if (!choice.image) {
        if (choice.refusal != nullptr) {
            eprint_text(choice.refusal);
        }
        return;
    }
    const data::TswImageData& built_in = data::built_in_tsw(*choice.image);
    image.bytes = static_cast<uint32_t>(built_in.bytes.size());
    image.records = built_in.records;
    image.data = built_in.bytes.data();
    trace_write(*kTswTrace[static_cast<std::size_t>(*choice.image)]);
    if (built_in.time != nullptr) {
        trace_write(trc::kTswDate, built_in.date, built_in.time);
    }
}

// The index is kept in the static state between calls and doubles as the BuiltInTsw value, so the
// enum has to run from 0 without gaps. Five images give the results 1, 1, 1, 1, 0, and the sixth
// call begins with the first image again.
int NextTswVersionLine(std::string& line) {
    int& index = state().next_version_line;
    const data::TswImageData& image = data::built_in_tsw(static_cast<data::BuiltInTsw>(index));
    line =
        format("%d.%02d : %s %s", image.version_major, image.version_minor, image.date, image.name);
    if (++index < kVersionLines) {
        return 1;
    }
    index = 0;
    return 0;
}

uint16_t CheckMswData(std::string_view xbi_name, XbiProgress progress, uint32_t& total_records,
                      uint32_t& bad_offset, const MswBlockVisitor& visit) {
    uint16_t usable = 0;
    uint8_t* buffer = MswAlloc(usable);
    if (buffer == nullptr || usable == 0) {
        return kCheckNoBuffer;
    }
    if (InitXbiFileInfo(xbi_name) != 0) {
        return kCheckFileInfoFailed;
    }
    uint32_t byte_total = 0;
    uint32_t record_total = 0;
    uint16_t more = 1;
    while (more != 0) {
        uint16_t bytes = 0;
        uint16_t records = 0;
        const int16_t result =
            ReadXbiBlock(xbi_name, buffer, usable, kBufferReserve, progress, more, bytes, records);
        byte_total += bytes;
        record_total += records;
        if (visit) {
            visit(std::span<const uint8_t>(buffer, bytes));
        }
        // On a failure the MSW buffer stays taken; the program ends soon after and releases it.
        if (result != 0) {
            bad_offset = byte_total;
            return result == kBlockDestroyed ? kCheckDestroyedRecord : kCheckReadFailed;
        }
        // A buffer too small for one record would read the same place for ever.
        if (more != 0 && bytes == 0) {
            bad_offset = byte_total;
            return kCheckReadFailed;
        }
    }
    total_records = record_total;
    MswFree(buffer);
    // Sent as it stands, such a file would leave the phone's flash erased and empty.
    return record_total == 0 ? kCheckNoRecords : kCheckOk;
}

// Sends each block before the next one is read into the same buffer. Good records in front of a
// destroyed one in the same block are counted but not sent, since the failure returns before
// daten_senden. Only the kSendMswOk path gives the MSW buffer back.
int SendMswData(int port, std::string_view xbi_name, uint32_t total_records, XbiProgress progress,
                uint32_t& bad_offset) {
    uint16_t usable = 0;
    uint8_t* buffer = MswAlloc(usable);
    if (buffer == nullptr || usable == 0) {
        return kSendMswNoBuffer;
    }
    trace_write(trc::kMswBuffer, usable);
    if (const int16_t result = InitXbiFileInfo(xbi_name); result != 0) {
        trace_write(trc::kFileInfoFailed, result);
        return kSendMswFileInfoFailed;
    }
    const int mode = total_records != 0 ? kOutputProgress : kOutputDot;
    uint32_t& pass_bytes = state().pass_bytes;
    // The count sits in the static state and outlives the call; without this line a second
    // transmission would add to the first.
    pass_bytes = 0;
    uint16_t more = 1;
    while (more != 0) {
        trace_write(trc::kReadBlock);
        uint16_t bytes = 0;
        uint16_t records = 0;
        const int16_t result =
            ReadXbiBlock(xbi_name, buffer, usable, kBufferReserve, progress, more, bytes, records);
        pass_bytes += bytes;
        if (result != 0) {
            trace_write(trc::kReadFailed, result);
            if (result == kBlockDestroyed) {
                trace_write(trc::kDestroyedRecord, pass_bytes);
                bad_offset = pass_bytes;
                return kSendMswDestroyedRecord;
            }
            // The block could not be read at all: the transmission cannot go on, and must not
            // pass for complete.
            return kSendMswReadFailed;
        }
        if (more != 0) {
            trace_write(trc::kMswNextBlock);
            if (bytes == 0) {
                // No record fits the buffer: reading on would never get further.
                return kSendMswReadFailed;
            }
        }
        const int sent = daten_senden(port, buffer, bytes, total_records, mode);
        // The send result goes out unchanged; its values 1 to 4 and FFh do not collide with the
        // SendMswResult failures 5 to 9.
        if (sent != kSendAcked) {
            return sent;
        }
    }
    MswFree(buffer);
    trace_write(trc::kMswBufferReturned, static_cast<uint16_t>(usable + kBufferReserve));
    return kSendMswOk;
}

int SendEndRecord(int port) {
    return daten_senden(port, kEndRecord, sizeof kEndRecord, 1, kOutputQuiet);
}

// Three address bytes, high byte first, the length 16, sixteen characters and a check byte: 3 + 1
// + 16 + 1 = 21. Address 123456h gives 12h 34h 56h; bits above the lowest 24 are not carried.
std::array<uint8_t, kDateStampRecordSize> build_date_stamp_record(uint32_t date_stamp_address,
                                                                  const platform::LocalTime& now) {
    constexpr uint8_t kStampLength = 16;
    std::array<uint8_t, kDateStampRecordSize> record{};
    record[0] = static_cast<uint8_t>(date_stamp_address >> 16);
    record[1] = static_cast<uint8_t>(date_stamp_address >> 8);
    record[2] = static_cast<uint8_t>(date_stamp_address);
    record[3] = kStampLength;
    // Six two-digit fields, two dots and two colons make exactly 16 characters, with no gap
    // between year and hour. The year is taken modulo 100, so 2004 gives 04.
    const std::string stamp = format("%02d.%02d.%02d%02d:%02d:%02d", now.day, now.month,
                                     now.year % 100, now.hour, now.minute, now.second);
    for (std::size_t i = 0; i < kStampLength && i < stamp.size(); ++i) {
        record[4 + i] = static_cast<uint8_t>(stamp[i]);
    }
    uint8_t check = 0;
    // XOR over the first 20 bytes. It has to run last, since it covers address, length and text.
    for (std::size_t i = 0; i + 1 < record.size(); ++i) {
        check ^= record[i];
    }
    record.back() = check;
    return record;
}

int SendDateStampRecord(int port, uint32_t date_stamp_address) {
    const auto record = build_date_stamp_record(date_stamp_address, platform::dos_local_time());
    return daten_senden(port, record.data(), record.size(), 1, kOutputQuiet);
}

// Also sets NextTswVersionLine back to the first image.
void reset_update_software() {
    state() = {};
}

}  // namespace torv
