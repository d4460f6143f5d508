/*
 * Makes a pty pair and carries the phone's bytes over its master side without blocking. Bytes to
 * send queue in m_out until the kernel takes them: transmit and tx_idle both try to empty the
 * queue, so a caller that polls tx_idle also drives the writing. Received bytes are read in blocks
 * into m_in and handed out one at a time. The setup that can fail is done in open, so a
 * constructed PtyPort owns two open descriptors, which its destructor closes.
 */
#include "pty_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pty_rate.h"

namespace phonesim {

std::unique_ptr<PtyPort> PtyPort::open(std::string& error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0) {
        error = std::string("cannot open a pty: ") + std::strerror(errno);
        return nullptr;
    }
    const char* name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
        error = std::string("cannot set up the pty: ") + std::strerror(errno);
        close(master);
        return nullptr;
    }
    // ptsname returns a static buffer that a later call may overwrite, so the name is copied at
    // once.
    const std::string slave_name = name;
    const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        error = "cannot open " + slave_name + ": " + std::strerror(errno);
        close(master);
        return nullptr;
    }
    // Raw bytes: no echo, no line editing, no character translation, before the PC opens it.
    termios tio{};
    if (tcgetattr(slave, &tio) != 0) {
        // The message is built before the closes, which may change errno.
        error = "cannot read the settings of " + slave_name + ": " + std::strerror(errno);
        close(slave);
        close(master);
        return nullptr;
    }
    cfmakeraw(&tio);
    if (tcsetattr(slave, TCSANOW, &tio) != 0) {
        error = "cannot set " + slave_name + " to raw: " + std::strerror(errno);
        close(slave);
        close(master);
        return nullptr;
    }
    return std::unique_ptr<PtyPort>(new PtyPort(master, slave, slave_name));
}

PtyPort::~PtyPort() {
    close(m_slave);
    close(m_master);
}

void PtyPort::flush() {
    while (!m_out.empty()) {
        const ssize_t n = write(m_master, m_out.data(), m_out.size());
        if (n <= 0) {
            return;  // full for now (EAGAIN), or the PC is gone: try again later
        }
        // After a short write the unsent tail stays queued, in order.
        m_out.erase(m_out.begin(), m_out.begin() + n);
    }
}

void PtyPort::transmit(uint8_t byte) {
    m_out.push_back(byte);
    flush();
}

bool PtyPort::tx_idle() {
    flush();
    return m_out.empty();
}

std::optional<uint32_t> PtyPort::far_rate() {
    return tty_output_rate(m_slave);
}

std::optional<platform::ReceivedByte> PtyPort::receive() {
    if (m_in.empty()) {
        uint8_t buf[256];
        const ssize_t n = read(m_master, buf, sizeof buf);
        // A failed read gives n = -1 and the loop does not run, so having no data ends as nullopt
        // below.
        for (ssize_t i = 0; i < n; ++i) {
            m_in.push_back(buf[i]);
        }
    }
    if (m_in.empty()) {
        return std::nullopt;
    }
    const uint8_t b = m_in.front();
    m_in.pop_front();
    return platform::ReceivedByte{b, false, false};
}

}  // namespace phonesim
