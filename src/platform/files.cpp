#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/machine.h"
#include "platform/posix_files.h"

namespace platform {

struct File::Handle {
    int fd = -1;
    // A file the host holds in memory, read from `pos`.
    std::shared_ptr<const std::vector<uint8_t>> memory;
    int64_t pos = 0;

    [[nodiscard]] bool open() const { return fd >= 0 || memory != nullptr; }
};

namespace {

// Opens the regular file at a host path for reading: without waiting (a FIFO opens at once
// instead of waiting for a writer, and is refused), then blocking again. -1 with `error` set for
// anything else.
int open_regular(const std::string& path, int& error, int64_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = open_failure(path.c_str(), errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    size = st.st_size;
    return fd;
}

std::set<File::Handle*>& registry() {
    static std::set<File::Handle*> open;
    return open;
}

std::shared_ptr<File::Handle> register_handle(File::Handle opened) {
    auto handle =
        std::shared_ptr<File::Handle>(new File::Handle(std::move(opened)), [](File::Handle* h) {
            if (h->fd >= 0) {
                ::close(h->fd);
            }
            registry().erase(h);
            delete h;
        });
    registry().insert(handle.get());
    return handle;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::shared_ptr<File::Handle> register_fd(int fd) {
    return register_handle(File::Handle{fd, nullptr, 0});
}

std::string working_dir() {
    return current_machine().host().working_dir();
}

// The host's file in memory at `path` (its "." and ".." resolved), found whatever the case of
// its name.
const MemoryFiles::value_type* memory_file(const std::string& host_path) {
    const MemoryFiles* files = current_machine().host().memory_files();
    if (files == nullptr) {
        return nullptr;
    }
    const bool plain =
        host_path.find("/.") == std::string::npos && host_path.find("//") == std::string::npos;
    const std::string path =
        plain ? host_path : std::filesystem::path(host_path).lexically_normal().string();
    if (const auto it = files->find(path); it != files->end()) {
        return &*it;
    }
    for (const auto& entry : *files) {
        if (iequal(entry.first, path)) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

std::string host_path(std::string_view dos_path) {
    std::string path(dos_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
#ifdef _WIN32
    // Windows has drives: "C:/DIR/FILE" is taken as it stands.
    if (drive) {
        return path;
    }
#else
    if (drive) {
        path.erase(0, 2);
    }
#endif
    if (!path.empty() && path[0] != '/') {
        const std::string base = working_dir();
        if (!base.empty()) {
            path = base + (base.back() == '/' ? "" : "/") + path;
        }
    }
    return path;
}

std::string shown_path(std::string_view host_path) {
    std::string path(host_path);
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

std::string directory_of(std::string_view path) {
    const auto slash = path.find_last_of("/\\:");
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::optional<std::string> find_file(std::string_view dos_path) {
    const std::string path = host_path(dos_path);
    if (path.empty()) {
        return std::nullopt;
    }
    if (const auto* held = memory_file(path)) {
        return held->first;
    }
    if (exists(path)) {
        return path;
    }
    // Walk the components, matching each without regard to case where the exact one is missing.
    std::string resolved = path[0] == '/' ? "/" : "";
    std::size_t pos = path[0] == '/' ? 1 : 0;
    while (pos <= path.size()) {
        const std::size_t next = std::min(path.find('/', pos), path.size());
        const std::string part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty()) {
            continue;
        }
        std::string candidate = resolved + part;
        if (!exists(candidate)) {
            DIR* dir = ::opendir(resolved.empty() ? "." : resolved.c_str());
            if (dir == nullptr) {
                return std::nullopt;
            }
            std::vector<std::string> matches;
            while (const dirent* entry = ::readdir(dir)) {
                if (iequal(entry->d_name, part)) {
                    matches.emplace_back(entry->d_name);
                }
            }
            ::closedir(dir);
            if (matches.empty()) {
                return std::nullopt;
            }
            std::sort(matches.begin(), matches.end());  // the same choice on every run
            candidate = resolved + matches.front();
        }
        resolved = candidate;
        if (pos <= path.size()) {
            resolved += '/';
        }
    }
    return resolved;
}

std::string describe_file_error(int error) {
    switch (error) {
        case kNotRegularFile:
            return "not a regular file (a device, a pipe or a socket)";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EISDIR:
            return "is a directory, not a file";
        case ENOENT:
            return "no such file";
        default:
            return std::strerror(error);
    }
}

WholeFile read_regular_file(const std::string& path, uint64_t max_bytes) {
    WholeFile whole;
    const int fd = open_regular(path, whole.error, whole.size);
    if (fd < 0) {
        return whole;
    }
    if (static_cast<uint64_t>(whole.size) > max_bytes) {
        whole.error = EFBIG;
        ::close(fd);
        return whole;
    }
    // To the end, which may come before or after the size it had when it was opened, but never
    // past the bound.
    std::vector<uint8_t>& bytes = whole.bytes;
    bytes.reserve(static_cast<std::size_t>(whole.size));
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            whole.error = n < 0 ? errno : 0;
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
            whole.error = EFBIG;
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    if (whole.error != 0) {
        bytes.clear();
    }
    return whole;
}

WholeFile measure_regular_file(const std::string& path) {
    WholeFile whole;
    const int fd = open_regular(path, whole.error, whole.size);
    if (fd >= 0) {
        ::close(fd);
    }
    return whole;
}

File::~File() = default;
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;

File File::open_read(std::string_view dos_path) {
    File file;
    const auto found = find_file(dos_path);
    file.m_path = found.value_or(host_path(dos_path));
    if (!found) {
        file.m_error = ENOENT;
        return file;
    }
    if (const auto* held = memory_file(*found)) {
        file.m_handle = register_handle(File::Handle{-1, held->second, 0});
        return file;
    }
    int64_t size = -1;
    const int fd = open_regular(file.m_path, file.m_error, size);
    if (fd < 0) {
        return file;
    }
    file.m_handle = register_fd(fd);
    return file;
}

File File::create_new(std::string_view dos_path) {
    File file;
    file.m_path = host_path(dos_path);
    const int fd =
        ::open(file.m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        file.m_error = errno;
        return file;
    }
    file.m_handle = register_fd(fd);
    return file;
}

bool File::missing() const {
    return !is_open() && m_error == ENOENT;
}

bool File::is_open() const {
    return m_handle && m_handle->open();
}

int64_t File::size() const {
    if (is_open() && m_handle->memory) {
        return static_cast<int64_t>(m_handle->memory->size());
    }
    struct stat st {};
    if (!is_open() || ::fstat(m_handle->fd, &st) != 0) {
        return -1;
    }
    return st.st_size;
}

int64_t File::seek(int64_t offset, Whence whence) {
    if (!is_open()) {
        return -1;
    }
    if (m_handle->memory) {
        const int64_t base = whence == Whence::Begin     ? 0
                             : whence == Whence::Current ? m_handle->pos
                                                         : size();
        if (offset < -base) {
            return -1;  // before the start, as lseek refuses it
        }
        m_handle->pos = base + offset;
        return m_handle->pos;
    }
    const int how = whence == Whence::Begin     ? SEEK_SET
                    : whence == Whence::Current ? SEEK_CUR
                                                : SEEK_END;
    return ::lseek(m_handle->fd, offset, how);
}

int64_t File::tell() const {
    if (is_open() && m_handle->memory) {
        return m_handle->pos;
    }
    return is_open() ? ::lseek(m_handle->fd, 0, SEEK_CUR) : -1;
}

int64_t File::read(void* buffer, std::size_t count) {
    if (!is_open()) {
        return -1;
    }
    if (m_handle->memory) {
        const auto& bytes = *m_handle->memory;
        const auto at = static_cast<std::size_t>(std::min<int64_t>(m_handle->pos, size()));
        const std::size_t n = std::min(count, bytes.size() - at);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n,
                    static_cast<uint8_t*>(buffer));
        m_handle->pos += static_cast<int64_t>(n);
        return static_cast<int64_t>(n);
    }
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(m_handle->fd, out + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return done > 0 ? static_cast<int64_t>(done) : -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int64_t>(done);
}

bool File::write(const void* data, std::size_t count) {
    if (!is_open() || m_handle->memory) {
        return false;  // files in memory are read only
    }
    const auto* in = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(m_handle->fd, in + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void File::close() {
    m_handle.reset();
}

void close_all_files() {
    for (File::Handle* h : registry()) {
        if (h->fd >= 0) {
            ::close(h->fd);
            h->fd = -1;
        }
        h->memory.reset();
    }
}

std::size_t open_file_count() {
    return static_cast<std::size_t>(std::count_if(registry().begin(), registry().end(),
                                                  [](const File::Handle* h) { return h->open(); }));
}

}  // namespace platform
