#pragma once

// The few POSIX calls the unit tests use for their fixtures, for the Windows build of the tests
// (included before every test source there).

#ifdef _WIN32
#include <direct.h>
#include <io.h>

#include <cstdlib>
#include <cstring>

// Makes a new directory from a pattern ending in XXXXXX.
inline char* mkdtemp(char* pattern) {
    const std::size_t length = std::strlen(pattern);
    char* const tail = pattern + length - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int i = 0; i < 6; ++i) {
            tail[i] = digits[std::rand() % 36];
        }
        if (::_mkdir(pattern) == 0) {
            return pattern;
        }
    }
    return nullptr;
}

// Makes a directory; Windows has no permission bits to give it.
inline int mkdir(const char* path, int /*mode*/) {
    return ::_mkdir(path);
}

// std::system's result on Windows is the exit code of the command itself.
#define WIFEXITED(status) ((status) != -1)
#define WEXITSTATUS(status) (status)

// Windows denies a file's owner nothing through the permission bits the tests set: the cases
// that need a user the permissions hold back run as they do for root.
inline int geteuid() {
    return 0;
}
#endif
