#pragma once

// A pseudo-terminal pair a test makes itself: the test holds the master, a program under test
// (or a server) opens the slave as it would a serial device. The master sees what the slave's
// termios were set to.

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace torv::test {

class PtyPair {
public:
    PtyPair() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
            return;
        }
        m_slave = ::ptsname(m_master);
        // The master side raw too, so that bytes pass it unchanged.
        struct termios2 t {};
        ::ioctl(m_master, TCGETS2, &t);
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        ::ioctl(m_master, TCSETS2, &t);
        // Held open, so that the slave does not hang up between two programs that use it.
        m_slave_fd = ::open(m_slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PtyPair() {
        if (m_slave_fd >= 0) {
            ::close(m_slave_fd);
        }
        if (m_master >= 0) {
            ::close(m_master);
        }
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    [[nodiscard]] bool ok() const { return m_master >= 0 && m_slave_fd >= 0; }
    [[nodiscard]] const std::string& slave() const { return m_slave; }
    [[nodiscard]] int master() const { return m_master; }

    // The slave's settings as its user left them.
    [[nodiscard]] struct termios2 settings() const {
        struct termios2 t {};
        ::ioctl(m_master, TCGETS2, &t);
        return t;
    }

    [[nodiscard]] bool write(const std::vector<uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // What arrives at the master, up to `count` bytes, waiting up to `ms` for each piece.
    [[nodiscard]] std::vector<uint8_t> read(std::size_t count, int ms = 2000) const {
        std::vector<uint8_t> got;
        while (got.size() < count) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) {
                break;
            }
            uint8_t buffer[4096];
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
    int m_slave_fd = -1;
    std::string m_slave;
};

}  // namespace torv::test
