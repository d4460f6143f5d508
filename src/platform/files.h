#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// DOS paths on the host: "\" separators become "/", a drive letter is dropped, and a relative path
// is taken from the host's working directory.
[[nodiscard]] std::string host_path(std::string_view dos_path);

// A host path as the operator reads it, with the host's own separator: "\" on Windows, where the
// program joins the parts of a path with "/".
[[nodiscard]] std::string shown_path(std::string_view host_path);

// The host path of an existing file whose name matches `dos_path` whatever the case of its
// letters (DOS file names are case-blind). An exact match is preferred.
[[nodiscard]] std::optional<std::string> find_file(std::string_view dos_path);

// The directory part of a DOS or host path, with its trailing separator ("" when there is none).
[[nodiscard]] std::string directory_of(std::string_view path);

enum class Whence { Begin, Current, End };

// The reason of File::open_read for a name that is there but no regular file (a device, a pipe,
// a socket): an error number of its own beside the errno values.
inline constexpr int kNotRegularFile = -1;
// The reason of an open that failed, for the operator: "permission denied", "is a directory",
// "not a regular file", "no such file", ...
[[nodiscard]] std::string describe_file_error(int error);

// A regular file read whole: its bytes, or why not. `error` is 0, an errno value of the open or
// the read (ENOENT, EACCES, ...), EISDIR for a directory, kNotRegularFile for a device, a pipe or a
// socket (refused without waiting for them), or EFBIG when the file holds more than the bound;
// `size` is the file's size once it was opened (-1 before).
struct WholeFile {
    std::vector<uint8_t> bytes;
    int error = 0;
    int64_t size = -1;
};
// Reads the regular file at the host path `path` (no DOS path, no search by letter case), at most
// `max_bytes` of it.
[[nodiscard]] WholeFile read_regular_file(const std::string& path, uint64_t max_bytes);
// The same open and checks, without reading: the size of the regular file, or why there is none.
[[nodiscard]] WholeFile measure_regular_file(const std::string& path);

// A file the program opened. Every open file is registered, so that close_all_files() can close
// what is still open when the program ends.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens an existing regular file for reading, found whatever the case of its name; a
    // directory (EISDIR), a device, a pipe or a socket (kNotRegularFile) is refused without
    // waiting for it. On failure the result is closed and error() holds the errno-style reason.
    static File open_read(std::string_view dos_path);
    // Creates a new file for writing; fails when the name exists (also as a symbolic link).
    static File create_new(std::string_view dos_path);

    [[nodiscard]] bool is_open() const;
    [[nodiscard]] int error() const { return m_error; }
    // The open failed because nothing of that name is there.
    [[nodiscard]] bool missing() const;
    [[nodiscard]] const std::string& path() const { return m_path; }

    // Size in bytes, or -1.
    [[nodiscard]] int64_t size() const;
    // New position, or -1.
    int64_t seek(int64_t offset, Whence whence);
    [[nodiscard]] int64_t tell() const;
    // Bytes read (0 at the end), or -1.
    int64_t read(void* buffer, std::size_t count);
    // True when every byte was written.
    bool write(const void* data, std::size_t count);
    void close();

    struct Handle;

private:
    std::shared_ptr<Handle> m_handle;
    std::string m_path;
    int m_error = 0;
};

// Closes every file still open (the files themselves then report that they are closed).
void close_all_files();
// Number of files open now.
[[nodiscard]] std::size_t open_file_count();

}  // namespace platform
