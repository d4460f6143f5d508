// termios2 comes from the kernel's headers; <termios.h> declares a different struct termios and
// must not be included in this file.
#include "platform/host/tty_line.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "platform/host/line_io.h"

namespace platform {
namespace {

// Unix98 pseudo-terminal slaves, and the old BSD ones.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
constexpr unsigned kBsdPtySlaveMajor = 3;

int ioctl_retry(int fd, unsigned long request, void* arg) {
    int rc = 0;
    do {
        rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Raw: no line editing, no echo, no signals, no translation of any byte, no flow control, the
// modem's carrier ignored, reads that return at once.
void make_raw(struct termios2& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

tcflag_t framing_flags(const LineConfig& c) {
    tcflag_t flags = 0;
    switch (c.data_bits) {
        case 5:
            flags |= CS5;
            break;
        case 6:
            flags |= CS6;
            break;
        case 7:
            flags |= CS7;
            break;
        default:
            flags |= CS8;
    }
    if (c.stop_bits == 2) {
        flags |= CSTOPB;
    }
    switch (c.parity) {
        case Parity::Even:
            flags |= PARENB;
            break;
        case Parity::Odd:
            flags |= PARENB | PARODD;
            break;
        case Parity::Mark:  // stick parity: PARODD selects a parity bit of 1
            flags |= PARENB | CMSPAR | PARODD;
            break;
        case Parity::Space:
            flags |= PARENB | CMSPAR;
            break;
        case Parity::None:
            break;
    }
    return flags;
}

constexpr tcflag_t kFramingMask = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;

// The most a USB adapter may hold received bytes back without slowing the block protocol.
constexpr long kLatencyTimerWantedMs = 1;

}  // namespace

std::string latency_timer_note(const std::string& device, const std::string& latency_timer) {
    std::ifstream in(latency_timer);
    long ms = 0;
    if (!(in >> ms) || ms <= kLatencyTimerWantedMs) {
        return {};
    }
    return "torv: " + device + ": the adapter passes received bytes on only every " +
           std::to_string(ms) +
           " ms, which slows the update several times over; lower it with: echo 1 | sudo tee " +
           latency_timer + "\n";
}

struct TtyLine::Settings {
    struct termios2 t {};
};

std::unique_ptr<TtyLine> TtyLine::open(const std::string& path, int& error,
                                       const std::string& sysfs_root) {
    error = 0;
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    auto fail = [&](int e) {
        ::close(fd);
        error = e;
        return nullptr;
    };
    auto saved = std::make_unique<Settings>();
    if (ioctl_retry(fd, TCGETS2, &saved->t) != 0) {
        return fail(errno == EINVAL ? ENOTTY : errno);
    }
    // Exclusive use: no other program that takes the same advisory lock, and no other open of
    // the device while we have it (TIOCEXCL). The lock comes first: a device that another
    // program holds is left as it is (root opens a device in exclusive use all the same).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    }
    if (ioctl_retry(fd, TIOCEXCL, nullptr) != 0) {
        return fail(errno);
    }
    struct stat st {};
    bool pseudo = false;
    std::string latency_timer;
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
        const unsigned m = major(st.st_rdev);
        pseudo = (m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast) || m == kBsdPtySlaveMajor;
        latency_timer = sysfs_root + "/dev/char/" + std::to_string(m) + ":" +
                        std::to_string(minor(st.st_rdev)) + "/device/latency_timer";
    }
    // A device without modem lines answers the modem ioctls with ENOTTY or EINVAL.
    int bits = 0;
    const bool modem_lines = ioctl_retry(fd, TIOCMGET, &bits) == 0;
    return std::unique_ptr<TtyLine>(
        new TtyLine(fd, path, modem_lines, pseudo, std::move(saved), std::move(latency_timer)));
}

TtyLine::TtyLine(int fd, std::string path, bool modem_lines, bool pseudo,
                 std::unique_ptr<Settings> saved, std::string latency_timer)
    : m_fd(fd),
      m_path(std::move(path)),
      m_modem_lines(modem_lines),
      m_pseudo(pseudo),
      m_saved(std::move(saved)),
      m_latency_timer(std::move(latency_timer)) {}

TtyLine::~TtyLine() {
    drain();  // what the program sent goes out at its rate before the settings go back
    if (m_current && !m_dead) {
        (void)ioctl_retry(m_fd, TCSETS2, &m_saved->t);
    }
    if (m_serial_flags && !m_dead) {
        struct serial_struct serial {};
        if (ioctl_retry(m_fd, TIOCGSERIAL, &serial) == 0) {
            serial.flags = *m_serial_flags;
            (void)ioctl_retry(m_fd, TIOCSSERIAL, &serial);
        }
    }
    // The exclusive mode belongs to the device, not to this descriptor: without clearing it, the
    // next program (or user) to open the port would find it busy.
    (void)ioctl_retry(m_fd, TIOCNXCL, nullptr);
    (void)::flock(m_fd, LOCK_UN);
    ::close(m_fd);
}

bool TtyLine::configure(const LineConfig& config) {
    if (m_dead || config.baud == 0) {
        return false;
    }
    drain();
    Settings wanted = m_current ? *m_current : *m_saved;
    make_raw(wanted.t);
    wanted.t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT) | kFramingMask);
    wanted.t.c_cflag |= BOTHER | framing_flags(config);
    wanted.t.c_ospeed = config.baud;
    wanted.t.c_ispeed = config.baud;  // with no input rate in CIBAUD, input follows output
    if (ioctl_retry(m_fd, TCSETS2, &wanted.t) != 0) {
        return false;
    }
    Settings got;
    if (ioctl_retry(m_fd, TCGETS2, &got.t) != 0) {
        return false;
    }
    const double off = std::fabs(static_cast<double>(got.t.c_ospeed) - config.baud) / config.baud;
    bool taken = off <= kRateTolerance && (got.t.c_lflag & ICANON) == 0 &&
                 (got.t.c_cflag & CRTSCTS) == 0 && (got.t.c_iflag & IXON) == 0;
    if (!m_pseudo) {
        taken = taken && (got.t.c_cflag & kFramingMask) == (wanted.t.c_cflag & kFramingMask);
    }
    if (!taken) {
        Settings previous = m_current ? *m_current : *m_saved;
        (void)ioctl_retry(m_fd, TCSETS2, &previous.t);
        return false;
    }
    if (!m_current) {
        m_current = std::make_unique<Settings>();
        // Whatever arrived before the port was ours is not for us.
        (void)ioctl_retry(m_fd, TCFLSH, reinterpret_cast<void*>(TCIFLUSH));
        ask_low_latency();
    }
    *m_current = got;
    m_config = config;
    return true;
}

void TtyLine::ask_low_latency() {
    // A driver without the serial ioctls (a pseudo-terminal, many USB drivers) refuses them:
    // nothing changes.
    struct serial_struct serial {};
    if (ioctl_retry(m_fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
        const int found = serial.flags;
        serial.flags |= ASYNC_LOW_LATENCY;
        if (ioctl_retry(m_fd, TIOCSSERIAL, &serial) == 0) {
            m_serial_flags = found;
        }
    }
    // A run opens its port's device for each use of the port: the adapter is named once.
    static std::set<std::string> named;
    if (!m_latency_timer.empty() && !named.contains(m_path)) {
        const std::string note = latency_timer_note(m_path, m_latency_timer);
        if (!note.empty()) {
            write_error_line(note);
            named.insert(m_path);
        }
    }
}

bool TtyLine::write_held() {
    while (!m_held.bytes.empty() && !m_dead) {
        const ssize_t n = ::write(m_fd, m_held.bytes.data(), m_held.bytes.size());
        if (n > 0) {
            m_held.bytes.erase(m_held.bytes.begin(), m_held.bytes.begin() + n);
            m_held.since_ns = steady_ns();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            lost("write", errno);
            m_held.bytes.clear();
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;  // the device takes no more now
    }
    return m_held.bytes.empty();
}

void TtyLine::drain() {
    write_held();
    const uint64_t wait = m_held.pacer.backlog_ns(steady_ns(), m_config.byte_time_ns());
    if (wait > 0 && !m_dead) {
        const struct timespec pause {
            static_cast<time_t>(wait / 1'000'000'000u), static_cast<long>(wait % 1'000'000'000u)
        };
        ::nanosleep(&pause, nullptr);
    }
}

void TtyLine::transmit(uint8_t byte) {
    if (m_dead) {
        return;
    }
    if (m_held.take(byte, steady_ns(), m_config.byte_time_ns())) {
        write_held();
    }
}

bool TtyLine::tx_idle() {
    const uint64_t now = steady_ns();
    if (m_held.overdue(now)) {
        write_held();
    }
    return m_held.pacer.ready(now, m_config.byte_time_ns()) || m_dead;
}

bool TtyLine::tx_drained() {
    return (write_held() && m_held.pacer.drained(steady_ns())) || m_dead;
}

std::optional<uint64_t> TtyLine::tx_wait_ns() {
    return m_held.pacer.wait_ns(steady_ns(), m_config.byte_time_ns());
}

std::optional<uint8_t> TtyLine::receive() {
    if (m_held.overdue(steady_ns())) {
        write_held();  // looked at often: held bytes never wait long
    }
    if (m_rx_pos == m_rx_len) {
        if (m_dead || !m_current) {
            return std::nullopt;
        }
        const uint64_t now = steady_ns();
        if (now < m_next_read_ns) {
            return std::nullopt;
        }
        const ssize_t n = ::read(m_fd, m_rx.data(), m_rx.size());
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                lost("read", errno);
            }
            m_next_read_ns = now + kIdleReadIntervalNs;
            return std::nullopt;
        }
        m_rx_pos = 0;
        m_rx_len = static_cast<std::size_t>(n);
    }
    return m_rx[m_rx_pos++];
}

int TtyLine::wait_descriptor() const {
    return m_current && !m_dead ? m_fd : -1;
}

void TtyLine::flush_output() {
    (void)write_held();
}

void TtyLine::set_modem_bit(int bit, bool on) {
    if (!m_modem_lines || m_dead) {
        return;
    }
    if (ioctl_retry(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit) != 0 &&
        (errno == ENOTTY || errno == EINVAL)) {
        m_modem_lines = false;
    }
}

void TtyLine::set_dtr(bool on) {
    set_modem_bit(TIOCM_DTR, on);
}

void TtyLine::set_rts(bool on) {
    set_modem_bit(TIOCM_RTS, on);
}

ModemInputs TtyLine::modem_inputs() {
    ModemInputs in;
    if (!m_modem_lines || m_dead) {
        return in;
    }
    int bits = 0;
    if (ioctl_retry(m_fd, TIOCMGET, &bits) != 0) {
        return in;
    }
    in.cts = (bits & TIOCM_CTS) != 0;
    in.dsr = (bits & TIOCM_DSR) != 0;
    in.ri = (bits & TIOCM_RNG) != 0;
    in.dcd = (bits & TIOCM_CAR) != 0;
    return in;
}

void TtyLine::lost(const char* what, int error) {
    if (m_dead) {
        return;
    }
    m_dead = true;
    write_error_line("torv: " + m_path + ": " + what + " failed: " + std::strerror(error) +
                     "; the line is gone\n");
}

}  // namespace platform
