// The tty backend over a pseudo-terminal pair the test makes itself: the test holds the master,
// the backend opens the slave as it would a serial device.

#include "platform/host/tty_line.h"

#include <asm/termbits.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/uart.h"
#include "platform/pc.h"
#include "platform/uart_registers.h"
#include "service/kdl_port.h"
#include "support/pty_pair.h"
#include "support/sim_pc.h"

// Every termios write this program makes, counted: the reconfigurations of the devices it
// opens. The count stands in front of the C library's ioctl for the whole test program.
std::atomic<int> g_termios_writes{0};

// A serial driver that takes the serial ioctls, standing in for one on the descriptor a test
// names by its device number (a pseudo-terminal refuses them): its flags, as the last
// TIOCSSERIAL left them.
std::atomic<uint64_t> g_serial_driver_device{0};
std::atomic<int> g_serial_driver_flags{0};

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto next = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    struct stat st {};
    if ((request == TIOCGSERIAL || request == TIOCSSERIAL) && g_serial_driver_device != 0 &&
        ::fstat(fd, &st) == 0 && st.st_rdev == g_serial_driver_device) {
        auto* serial = static_cast<struct serial_struct*>(arg);
        if (request == TIOCGSERIAL) {
            *serial = {};
            serial->flags = g_serial_driver_flags;
        } else {
            g_serial_driver_flags = serial->flags;
        }
        return 0;
    }
    switch (request) {
        case TCSETS:
        case TCSETSW:
        case TCSETSF:
        case TCSETS2:
        case TCSETSW2:
        case TCSETSF2:
            ++g_termios_writes;
            break;
        default:
            break;
    }
    return next(fd, request, arg);
}

namespace {

using platform::LineConfig;
using platform::Parity;
using platform::TtyLine;
using Pty = torv::test::PtyPair;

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
        ASSERT_TRUE(pty.write(all));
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

// A sysfs tree of the test's own, with the pseudo-terminal's device under dev/char.
class FixtureSysfs {
public:
    explicit FixtureSysfs(const std::string& device) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "torv-sysfs-XXXXXX").string();
        // Never "": the fixture's files would go under the real /dev.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_root = pattern;
        struct stat st {};
        if (::stat(device.c_str(), &st) == 0) {
            m_device_dir = m_root + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                           std::to_string(minor(st.st_rdev)) + "/device";
        }
    }
    ~FixtureSysfs() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    FixtureSysfs(const FixtureSysfs&) = delete;
    FixtureSysfs& operator=(const FixtureSysfs&) = delete;

    void set_latency_timer(const std::string& value) const {
        std::filesystem::create_directories(m_device_dir);
        std::ofstream(latency_timer()) << value << "\n";
    }
    [[nodiscard]] std::string latency_timer() const { return m_device_dir + "/latency_timer"; }
    [[nodiscard]] const std::string& root() const { return m_root; }

private:
    std::string m_root;
    std::string m_device_dir;
};

// What configuring a fresh line on the pty says on the error stream (twice configured).
std::string notice_of_configure(const Pty& pty, const FixtureSysfs& sysfs) {
    int error = 0;
    auto line = TtyLine::open(pty.slave(), error, sysfs.root());
    EXPECT_NE(line, nullptr);
    if (line == nullptr) {
        return {};
    }
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(line->configure({115200, 8, Parity::None, 1}));
    EXPECT_TRUE(line->configure({57600, 8, Parity::None, 1}));
    return ::testing::internal::GetCapturedStderr();
}

TEST(TtyLineLatency, APtyRefusesLowLatencyAndNothingIsSaid) {
    Pty pty;
    FixtureSysfs sysfs(pty.slave());
    EXPECT_EQ(notice_of_configure(pty, sysfs), "") << "no latency_timer";
    sysfs.set_latency_timer("1");
    EXPECT_EQ(notice_of_configure(pty, sysfs), "") << "1 ms is low enough";
    sysfs.set_latency_timer("not a number");
    EXPECT_EQ(notice_of_configure(pty, sysfs), "");
}

TEST(TtyLineLatency, AnAdapterThatStillHoldsBytesBackIsNamedOnceWithTheCommandThatLowersIt) {
    Pty pty;
    FixtureSysfs sysfs(pty.slave());
    sysfs.set_latency_timer("16");
    EXPECT_EQ(notice_of_configure(pty, sysfs),
              "torv: " + pty.slave() +
                  ": the adapter passes received bytes on only every 16 ms, which slows the "
                  "update several times over; lower it with: echo 1 | sudo tee " +
                  sysfs.latency_timer() + "\n");
}

TEST(TtyLineLatency, ADriverThatTakesLowLatencyHasItForTheRunAndItsOldFlagsBack) {
    Pty pty;
    int error = 0;
    struct stat st {};
    ASSERT_EQ(::stat(pty.slave().c_str(), &st), 0);
    constexpr int kOther = ASYNC_SKIP_TEST;
    g_serial_driver_flags = kOther;
    g_serial_driver_device = st.st_rdev;
    auto line = TtyLine::open(pty.slave(), error, "/nonexistent");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(g_serial_driver_flags, kOther) << "opening changes nothing";
    ASSERT_TRUE(line->configure({115200, 8, Parity::None, 1}));
    EXPECT_EQ(g_serial_driver_flags, kOther | ASYNC_LOW_LATENCY);
    line.reset();
    EXPECT_EQ(g_serial_driver_flags, kOther) << "closing puts the old flags back";
    g_serial_driver_device = 0;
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

// The whole way: the driver's registers, the 16550A, the tty backend, the pseudo-terminal on
// COM1.
class TtyStackTest : public torv::test::SimPcTest {
protected:
    TtyStackTest() : line(open_line(pty.slave())) {
        host.set_serial_line(1, line.get());
        machine.install_serial_ports();
    }
    ~TtyStackTest() override {
        host.set_serial_line(1, nullptr);  // the line goes before the machine's UART
        machine.install_serial_ports();
    }

    Pty pty;
    std::unique_ptr<TtyLine> line;
};

TEST_F(TtyStackTest, DriverTalksThroughAPseudoTerminal) {
    ASSERT_NE(line, nullptr);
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

    ASSERT_TRUE(pty.write({0xA5, 0x5A, 0x06}));
    EXPECT_EQ(torv::uart_get_byte_wait(0, 3), 0xA5);
    EXPECT_EQ(torv::uart_get_byte_wait(0, 3), 0x5A);
    EXPECT_EQ(torv::uart_get_byte_wait(0, 3), 0x06);
    EXPECT_EQ(torv::uart_line_test(0), 1) << "no CTS on a pseudo-terminal";
    torv::uart_close(0);
}

TEST_F(TtyStackTest, ServiceBusFastRatesReachTheDeviceAsThemselves) {
    ASSERT_NE(line, nullptr);
    std::array<uint8_t, 1024> rx{};
    ASSERT_EQ(torv::kdl_port_open(0, 57600, rx.data(), rx.size()), 0);
    for (const uint32_t baud : {100000u, 200000u, 400000u, 57600u}) {
        SCOPED_TRACE(baud);
        ASSERT_EQ(torv::kdl_port_set_baud(0, baud), 0);
        EXPECT_EQ(pty.settings().c_ospeed, baud);
    }
    ASSERT_EQ(torv::kdl_port_close(0), 0);
}

TEST_F(TtyStackTest, TheDeviceIsSetOncePerChangeOfTheProgram) {
    ASSERT_NE(line, nullptr);
    struct Step {
        const char* what;
        std::function<void()> act;
        int writes;  // termios writes the step makes
        uint32_t baud;
        Parity parity;
    };
    const Step steps[] = {
        // Saving the old settings, the framing, the divisor: one change.
        {"open at 115200 8E1", [] { torv::uart_open(0, 1, torv::kFraming8E1, 0); }, 1, 115200,
         Parity::Even},
        {"a new divisor", [] { torv::uart_set_divisor(0, 2); }, 1, 57600, Parity::Even},
        {"the same divisor again", [] { torv::uart_set_divisor(0, 2); }, 0, 57600, Parity::Even},
        {"bytes and a wait",
         [] {
             torv::uart_put_byte(0, 0x55);
             (void)torv::uart_get_byte_wait(0, 0);
         },
         0, 57600, Parity::Even},
        // The settings found at the first open come back.
        {"close", [] { torv::uart_close(0); }, 1, 9600, Parity::None},
        {"open at 57600 8N1", [] { torv::uart_open(0, 2, torv::kFraming8N1, 0); }, 1, 57600,
         Parity::None},
        // The clock select is a change of its own, after the divisor.
        {"open on the fast card with OUT1",
         [] {
             torv::uart_close(0);
             platform::set_fast_card(true);
             torv::uart_open(0, 1, torv::kFraming8E1, 1);
         },
         3, 406000, Parity::Even},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        g_termios_writes = 0;
        step.act();
        (void)platform::clock_ms();  // the program turns to something else
        EXPECT_EQ(g_termios_writes.load(), step.writes);
        EXPECT_EQ(line->config().baud, step.baud);
        EXPECT_EQ(line->config().parity, step.parity);
    }
    torv::uart_close(0);
    platform::set_fast_card(false);
}

}  // namespace
