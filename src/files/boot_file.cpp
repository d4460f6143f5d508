#include "files/boot_file.h"

#include <new>

#include "platform/files.h"
#include "runtime/messages.h"
#include "runtime/report.h"

namespace torv {
namespace {

constexpr const char* kModule = "pcseri\\plixyc";

constexpr int kExitBootFileMissing = 303;
constexpr int kExitBootFileNoMemory = 304;
constexpr int kExitBootFileReadShort = 305;
constexpr int kExitBootFileTooBig = 306;

}  // namespace

void LoadBootFile(BootBlock& block) {
    const char* name = block.name.c_str();
    platform::File file = platform::File::open_read(block.name);
    if (!file.is_open()) {
        note_open_failure(file);
        report_exit<Msg::file_not_found>(kModule, kInternalError, kExitBootFileMissing,
                                         HostText{name});
    }
    const int64_t size = file.size();
    if (size > kMaxBootFileBytes) {
        report_exit<Msg::file_over_255_bytes>(kModule, kInternalError, kExitBootFileTooBig,
                                              HostText{name});
    }
    if (size < 0) {
        // A file whose size cannot be learned cannot be read either.
        report_exit<Msg::file_read_problem>(kModule, kInternalError, kExitBootFileReadShort,
                                            HostText{name});
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow)
                                          uint8_t[static_cast<std::size_t>(size) + 1]);
    if (!buffer) {
        report_exit<Msg::file_no_memory>(kModule, kInternalError, kExitBootFileNoMemory,
                                         HostText{name});
    }
    // Byte by byte, until the end of the file or until the size is reached.
    int64_t count = 0;
    while (count < size) {
        uint8_t byte = 0;
        if (file.read(&byte, 1) != 1) {
            break;
        }
        buffer[static_cast<std::size_t>(count++)] = byte;
    }
    if (count < size) {
        report_exit<Msg::file_read_problem>(kModule, kInternalError, kExitBootFileReadShort,
                                            HostText{name});
    }
    file.close();
    block.file_buffer = std::move(buffer);
    block.data = block.file_buffer.get();
    block.length = static_cast<uint16_t>(count);
}

}  // namespace torv
