// The tty backend over a pseudo-terminal pair the test makes itself: the test holds the master,
// the backend opens the slave as it would a serial device.

#include "platform/host/tty_line.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/uart.h"
#include "platform/pc.h"
#include "platform/uart_registers.h"
#include "service/kdl_port.h"
#include "support/sim_pc.h"

namespace {

using platform::LineConfig;
using platform::Parity;
using platform::TtyLine;

class Pty {
public:
    Pty() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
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
    }
    ~Pty() {
        if (m_master >= 0) {
            ::close(m_master);
        }
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    [[nodiscard]] const std::string& slave() const { return m_slave; }

    // The slave's settings as another program opening the device would find them.
    [[nodiscard]] struct termios2 settings() const {
        struct termios2 t {};
        const int fd = ::open(m_slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ioctl(fd, TCGETS2, &t), 0);
        ::close(fd);
        return t;
    }

    void write(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // What arrives at the master within a second, up to `count` bytes.
    [[nodiscard]] std::vector<uint8_t> read(std::size_t count) const {
        std::vector<uint8_t> got;
        while (got.size() < count) {
            struct pollfd p {
                m_master, POLLIN, 0
            };
            if (::poll(&p, 1, 1000) <= 0) {
                break;
            }
            uint8_t buffer[512];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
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

// What the line receives within a second, up to `count` bytes.
std::vector<uint8_t> receive(TtyLine& line, std::size_t count) {
    std::vector<uint8_t> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
        if (const auto b = line.receive()) {
            got.push_back(*b);
        }
    }
    return got;
}

std::vector<uint8_t> every_byte_value() {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
    }
    return all;
}

std::unique_ptr<TtyLine> open_line(const std::string& path) {
    int error = 0;
    auto line = TtyLine::open(path, error);
    EXPECT_NE(line, nullptr) << path << ": " << std::strerror(error);
    return line;
}

TEST(TtyLine, CarriesEveryByteBothWaysAtEachRateAndFraming) {
    Pty pty;
    auto line = open_line(pty.slave());
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->pseudo_terminal());
    const std::vector<uint8_t> all = every_byte_value();

    const LineConfig configs[] = {
        {9600, 8, Parity::None, 1},   {57600, 8, Parity::Even, 1},   {115200, 8, Parity::Odd, 1},
        {203000, 8, Parity::Mark, 1}, {406000, 8, Parity::Space, 1}, {101500, 8, Parity::None, 2},
    };
    for (const LineConfig& c : configs) {
        SCOPED_TRACE(testing::Message() << c.baud << " baud, parity " << int(c.parity));
        ASSERT_TRUE(line->configure(c));
        EXPECT_EQ(line->config(), c);
        const struct termios2 t = pty.settings();
        EXPECT_EQ(t.c_ospeed, c.baud) << "any rate, through termios2";
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw";
        EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u) << "no flow control, no translation";

        // Every value, including the ones a terminal would act on (Ctrl-C, XON/XOFF, CR).
        for (const uint8_t b : all) {
            line->transmit(b);
        }
        EXPECT_EQ(pty.read(all.size()), all);
        pty.write(all);
        EXPECT_EQ(receive(*line, all.size()), all);
    }
}

TEST(TtyLine, WorksWithoutModemLines) {
    Pty pty;
    auto line = open_line(pty.slave());
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->has_modem_lines());
    line->set_dtr(true);
    line->set_rts(true);
    EXPECT_EQ(line->modem_inputs(), platform::ModemInputs{});
    ASSERT_TRUE(line->configure({115200, 8, Parity::None, 1}));
    line->transmit(0x42);
    EXPECT_EQ(pty.read(1), std::vector<uint8_t>{0x42});
}

TEST(TtyLine, OpensExclusivelyAndPutsTheSettingsBack) {
    Pty pty;
    struct termios2 before {};
    {
        const int fd = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ioctl(fd, TCGETS2, &before), 0);
        ::close(fd);
    }
    {
        auto line = open_line(pty.slave());
        ASSERT_NE(line, nullptr);
        int error = 0;
        EXPECT_EQ(TtyLine::open(pty.slave(), error), nullptr);
        EXPECT_EQ(error, EBUSY) << "one program at a time";
        ASSERT_TRUE(line->configure({406000, 8, Parity::Even, 1}));
    }
    struct termios2 after {};
    const int fd = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, TCGETS2, &after), 0);
    int exclusive = -1;
    ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the next program can open the port";
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "and take its lock";
    ::close(fd);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_ospeed, before.c_ospeed);
}

TEST(TtyLine, OpenFailuresSayWhy) {
    int error = 0;
    EXPECT_EQ(TtyLine::open("/nonexistent/tty", error), nullptr);
    EXPECT_EQ(error, ENOENT);
    char name[] = "/tmp/torv_not_a_tty_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(TtyLine::open(name, error), nullptr);
    EXPECT_EQ(error, ENOTTY);
    ::unlink(name);
}

// The whole way: the driver's registers, the 16550A, the tty backend, the pseudo-terminal.
class TtyStackTest : public torv::test::SimPcTest {};

TEST_F(TtyStackTest, DriverTalksThroughAPseudoTerminal) {
    Pty pty;
    auto line = open_line(pty.slave());
    ASSERT_NE(line, nullptr);
    host.set_serial_line(1, line.get());
    machine.install_serial_ports();

    torv::uart_open(0, 1, torv::kFraming8E1, 0);
    torv::uart_set_dtr(0, 1);  // nothing to drive on a pseudo-terminal; the port works on
    torv::uart_set_rts(0, 1);
    EXPECT_EQ(line->config(), (LineConfig{115200, 8, Parity::Even, 1}));
    for (const uint8_t b : {0x00, 0x03, 0x11, 0x13, 0x0D, 0xFF}) {
        torv::uart_put_byte(0, b);
    }
    const uint16_t lsr = platform::uart::port(0x3F8, platform::uart::Reg::LSR);
    while ((platform::inb(lsr) & platform::uart::LSR_TEMT) == 0) {  // the transmitter empties
    }
    EXPECT_EQ(pty.read(6), (std::vector<uint8_t>{0x00, 0x03, 0x11, 0x13, 0x0D, 0xFF}));

    pty.write({0xA5, 0x5A, 0x06});
    EXPECT_EQ(torv::uart_get_byte_wait(0, 3), 0xA5);
    EXPECT_EQ(torv::uart_get_byte_wait(0, 3), 0x5A);
    EXPECT_EQ(torv::uart_get_byte_wait(0, 3), 0x06);
    EXPECT_EQ(torv::uart_line_test(0), 1) << "no CTS on a pseudo-terminal";
    torv::uart_close(0);
    host.set_serial_line(1, nullptr);  // the line goes before the machine's UART
    machine.install_serial_ports();
}

TEST_F(TtyStackTest, ServiceBusFastRatesReachTheDeviceAsThemselves) {
    Pty pty;
    auto line = open_line(pty.slave());
    ASSERT_NE(line, nullptr);
    host.set_serial_line(1, line.get());
    machine.install_serial_ports();

    std::array<uint8_t, 1024> rx{};
    ASSERT_EQ(torv::kdl_port_open(0, 57600, rx.data(), rx.size()), 0);
    for (const uint32_t baud : {100000u, 200000u, 400000u, 57600u}) {
        SCOPED_TRACE(baud);
        ASSERT_EQ(torv::kdl_port_set_baud(0, baud), 0);
        EXPECT_EQ(pty.settings().c_ospeed, baud);
    }
    ASSERT_EQ(torv::kdl_port_close(0), 0);
    host.set_serial_line(1, nullptr);
    machine.install_serial_ports();
}

}  // namespace
