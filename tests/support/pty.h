#pragma once

// A pseudo-terminal pair the test makes itself: the test holds the master, the code under test
// opens the slave as it would a serial device.

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace torv::test {

class Pty {
public:
    Pty() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
            return;
        }
        m_slave = ::ptsname(m_master);
        make_raw(m_master);  // the master side raw too, so that bytes pass it unchanged
    }
    ~Pty() {
        if (m_master >= 0) {
            ::close(m_master);
        }
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // No translation of any byte, no echo, no line editing on `fd`.
    static void make_raw(int fd) {
        struct termios2 t {};
        ::ioctl(fd, TCGETS2, &t);
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        ::ioctl(fd, TCSETS2, &t);
    }

    // False when the machine gave no pseudo-terminal.
    [[nodiscard]] bool ok() const { return !m_slave.empty(); }
    [[nodiscard]] const std::string& slave() const { return m_slave; }
    [[nodiscard]] int master() const { return m_master; }

    // The slave's settings as another program opening the device would find them (all zero when
    // it cannot be opened).
    [[nodiscard]] struct termios2 settings() const {
        struct termios2 t {};
        const int fd = ::open(m_slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            ::ioctl(fd, TCGETS2, &t);
            ::close(fd);
        }
        return t;
    }

    [[nodiscard]] bool write(const std::vector<uint8_t>& bytes) const {
        return ::write(m_master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives at the master within `timeout_ms` of the last byte, up to `count` bytes.
    [[nodiscard]] std::vector<uint8_t> read(std::size_t count, int timeout_ms = 1000) const {
        std::vector<uint8_t> got;
        while (got.size() < count) {
            struct pollfd p {
                m_master, POLLIN, 0
            };
            if (::poll(&p, 1, timeout_ms) <= 0) {
                break;
            }
            uint8_t buffer[512];
            const ssize_t n = ::read(m_master, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

private:
    int m_master = -1;
    std::string m_slave;
};

}  // namespace torv::test
