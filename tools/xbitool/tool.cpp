#include "tool.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/files.h"
#include "platform/pc.h"
#include "platform/posix_files.h"
#include "runtime/visible_text.h"

namespace xbitool {
namespace {

// A regular file as the platform read or measured it, or the end of the run with why not.
platform::WholeFile checked(platform::WholeFile file, const std::string& path, uint64_t max_bytes) {
    switch (file.error) {
        case 0:
            return file;
        case EFBIG:
            fail(kUsage, path + " is too large: " + std::to_string(file.size) + " bytes, at most " +
                             std::to_string(max_bytes));
        case EISDIR:
            fail(kUsage, "cannot read " + path + ": it is a directory");
        case platform::kNotRegularFile:
            fail(kUsage, "cannot read " + path + ": it is not a regular file");
        default:
            fail(kUsage, "cannot read " + path + ": " + std::strerror(file.error));
    }
}

// A temporary file beside `path` (or in the temporary directory for the standard output).
struct Temporary {
    std::string name;
    int fd = -1;
    ~Temporary() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!name.empty()) {
            ::unlink(name.c_str());
        }
    }
};

void write_all(int fd, std::string_view bytes, const std::string& shown) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(kUsage, "cannot write " + shown + ": " + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Gives `from` the name `to`, replacing the file of that name at once.
bool replace_file(const std::string& from, const std::string& to) {
#ifdef _WIN32
    if (::MoveFileExA(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    errno = ::GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
#else
    return ::rename(from.c_str(), to.c_str()) == 0;
#endif
}

bool same_file(const std::string& a, const std::string& b) {
#ifdef _WIN32
    // Windows' stat has no inode numbers.
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
#else
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
#endif
}

}  // namespace

uint64_t regular_file_size(const std::string& path) {
    return static_cast<uint64_t>(
        checked(platform::measure_regular_file(path), path, UINT64_MAX).size);
}

std::vector<uint8_t> read_file(const std::string& path, uint64_t max_bytes) {
    return checked(platform::read_regular_file(path, max_bytes), path, max_bytes).bytes;
}

void write_file(const std::string& path, std::string_view bytes, unsigned mode,
                const WriteCheck& check) {
    const bool to_stdout = path == kStandardOutput;
    // A device, a FIFO or a socket under the name is written through, as any program writing to
    // it would; only a regular file (or a name not yet there) is replaced by a temporary file.
    struct stat st {};
    const bool through = to_stdout || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
                                       !S_ISDIR(st.st_mode));
    const std::string shown = to_stdout ? "the standard output" : path;
    Temporary temporary;
    if (through) {
        std::error_code error;
        const auto dir = std::filesystem::temp_directory_path(error);
        temporary.name =
            ((error ? std::filesystem::path("/tmp") : dir) / "xbitool.XXXXXX").string();
    } else {
        temporary.name = path + ".XXXXXX";
    }
    temporary.fd = ::mkstemp(temporary.name.data());
    if (temporary.fd < 0) {
        const std::string reason = std::strerror(errno);
        temporary.name.clear();
        fail(kUsage, "cannot create " + shown + ": " + reason);
    }
    write_all(temporary.fd, bytes, shown);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(temporary.fd, static_cast<mode_t>(mode) & ~mask) != 0 ||
        ::fsync(temporary.fd) != 0) {
        fail(kUsage, "cannot write " + shown + ": " + std::strerror(errno));
    }
    const int fd = temporary.fd;
    temporary.fd = -1;
    if (::close(fd) != 0) {
        fail(kUsage, "cannot write " + shown + ": " + std::strerror(errno));
    }
    if (check) {
        check(temporary.name);  // a refusal removes the temporary file; the name is untouched
    }
    if (to_stdout) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
            std::fflush(stdout) != 0) {
            fail(kUsage,
                 "cannot write to the standard output: " + std::string(std::strerror(errno)));
        }
        return;
    }
    if (through) {
        const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (out < 0) {
            fail(kUsage, "cannot write " + path + ": " + std::strerror(errno));
        }
        temporary.fd = out;  // closed on a failure
        write_all(out, bytes, shown);
        temporary.fd = -1;
        if (::close(out) != 0) {
            fail(kUsage, "cannot write " + path + ": " + std::strerror(errno));
        }
        return;
    }
    if (!replace_file(temporary.name, path)) {
        fail(kUsage, "cannot write " + path + ": " + std::strerror(errno));
    }
    temporary.name.clear();
}

void refuse_same_file(const std::string& output, const std::string& input) {
    if (output == kStandardOutput) {
        return;
    }
    if (same_file(output, input)) {
        fail(kUsage, output + " is " + input + " itself: writing it would replace what is read");
    }
}

std::string shown(std::string_view text) {
    return torv::visible_text(
        text, platform::console_utf8() ? torv::C1Controls::Utf8 : torv::C1Controls::Bytes);
}

std::string hex(uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace xbitool
