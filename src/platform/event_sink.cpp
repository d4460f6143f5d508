#include "platform/event_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <cerrno>
#include <charconv>
#include <ctime>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/posix_files.h"

namespace platform {
namespace {

constexpr std::string_view kDescriptorPrefix = "fd:";

struct Sink {
    int fd = -1;
    bool owned = false;  // opened here, so closed here
};

Sink& sink() {
    static Sink s;
    return s;
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the process without its
// clean-up: the signal is held back for the write, and one it raised is taken before it is let
// through again.
bool write_without_sigpipe(int fd, std::string_view bytes) {
#ifdef _WIN32
    // Windows has no SIGPIPE: a write to a pipe whose reader has gone fails, and that is all.
    while (!bytes.empty()) {
        const int n = ::write(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
#else
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    (void)pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    bool ok = true;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!ok && errno == EPIPE && !was_pending) {
        const struct timespec none {};
        (void)sigtimedwait(&pipe_only, nullptr, &none);
    }
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
#endif
}

}  // namespace

bool open_line_sink(std::string_view target, std::string& why) {
    close_line_sink();
    Sink& s = sink();
    if (target.starts_with(kDescriptorPrefix)) {
        const std::string_view digits = target.substr(kDescriptorPrefix.size());
        int fd = -1;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
        if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
            fd < 0) {
            why = "not a descriptor number";
            return false;
        }
#ifdef _WIN32
        if (::_get_osfhandle(fd) == -1) {
            why = "not an open descriptor";
            return false;
        }
#else
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) {
            why = "not an open descriptor";
            return false;
        }
        if ((flags & O_ACCMODE) == O_RDONLY) {
            why = "open for reading only";
            return false;
        }
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
        s = Sink{fd, false};
        return true;
    }
    // The name is the user's own, not a DOS path: only a relative one is taken from the working
    // directory.
    std::string path(target);
    const std::string base = current_machine().host().working_dir();
    if (!path.empty() && path[0] != '/' && !base.empty()) {
        path = base + (base.back() == '/' ? "" : "/") + path;
    }
    // A FIFO opens once a reader has it open. A signal meanwhile ends the wait (EINTR), so that
    // a run asked to end does not wait for a reader.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        why = describe_file_error(errno);
        return false;
    }
    s = Sink{fd, true};
    return true;
}

bool line_sink_open() {
    return sink().fd >= 0;
}

void write_sink_line(std::string_view line) {
    Sink& s = sink();
    if (s.fd < 0) {
        return;
    }
    std::string whole(line);
    whole += '\n';
    if (!write_without_sigpipe(s.fd, whole)) {
        close_line_sink();  // the reader has gone
    }
}

void close_line_sink() {
    Sink& s = sink();
    if (s.fd >= 0 && s.owned) {
        ::close(s.fd);
    }
    s = Sink{};
}

}  // namespace platform
