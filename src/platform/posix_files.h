#pragma once

// The C library's file calls, as the platform and the tools use them, on either host. The
// Windows C runtime has open/read/write/close and stat, but no descriptor that waits and no
// symbolic link to refuse: those flags are nothing there, and the calls that only serve them do
// nothing. Every open of ours says O_CLOEXEC; on Windows that is a descriptor not inherited and,
// above all, binary: the runtime would otherwise turn CR LF into LF and end a file at a 1Ah.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <io.h>

#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#undef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef F_GETFL
#define F_GETFL 3
#define F_SETFL 4
#endif

inline int lstat(const char* path, struct stat* st) {
    return ::stat(path, st);
}
inline int fcntl(int /*fd*/, int /*command*/, int /*flags*/ = 0) {
    return 0;
}
inline int fsync(int fd) {
    return ::_commit(fd);
}
// Windows files have no Unix permissions: a file written is one its user may read and write.
inline int fchmod(int /*fd*/, unsigned /*mode*/) {
    return 0;
}
#endif

namespace platform {

// Why an open for reading failed, given its errno: the Windows runtime refuses a directory as
// if access were denied, where it is a directory (EISDIR) that cannot be read as a file.
inline int open_failure(const char* path, int error) {
#ifdef _WIN32
    struct stat st {};
    if (error == EACCES && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        return EISDIR;
    }
#else
    (void)path;
#endif
    return error;
}

// The standard streams carry bytes as they are.
inline void binary_standard_streams() {
#ifdef _WIN32
    (void)::_setmode(::_fileno(stdin), _O_BINARY);
    (void)::_setmode(::_fileno(stdout), _O_BINARY);
    (void)::_setmode(::_fileno(stderr), _O_BINARY);
#endif
}

}  // namespace platform
