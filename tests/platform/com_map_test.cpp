// COM1..COM4 as the environment maps them: tty devices, the simulated phone, nothing; what the
// technician is told when a device cannot be opened; virtual time for a simulated phone.

#include "platform/host/com_map.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/host/sim_host.h"
#include "platform/host/sim_line.h"

namespace {

using platform::ComMapping;
using Kind = platform::ComMapping::Kind;

// An unset variable and an empty one differ: unset falls back to the default ttyS device and sets
// by_default, empty means no port. "simulator" shows that a simulated phone needs exactly "sim" or
// the prefix "sim:"; other text starting that way is a device name.
TEST(ComMap, MappingFromTheEnvironment) {
    struct Case {
        int com;
        std::optional<std::string> value;
        Kind kind;
        std::string target;
        bool by_default;
    };
    const Case cases[] = {
        {1, std::nullopt, Kind::Device, "/dev/ttyS0", true},
        {4, std::nullopt, Kind::Device, "/dev/ttyS3", true},
        {2, "/dev/ttyUSB0", Kind::Device, "/dev/ttyUSB0", false},
        {1, "sim", Kind::Sim, "", false},
        {1, "sim:family=3,noise=0.01", Kind::Sim, "family=3,noise=0.01", false},
        {1, "simulator", Kind::Device, "simulator", false},
        {3, "none", Kind::None, "", false},
        {3, "", Kind::None, "", false},
    };
    for (const Case& c : cases) {
        const ComMapping m = platform::com_mapping(c.com, c.value);
        EXPECT_EQ(m.kind, c.kind) << c.value.value_or("(unset)");
        EXPECT_EQ(m.target, c.target) << c.value.value_or("(unset)");
        EXPECT_EQ(m.by_default, c.by_default) << c.value.value_or("(unset)");
    }
}

// Global because the peers are made inside make_cable(), where a test cannot reach them.
int g_peer_runs = 0;

// A simulation that gives one end of a cable and keeps the cable in its peer.
class CablePeer final : public platform::SimPeer {
public:
    // Owns both ends of the cable, so whoever holds the line also depends on this peer staying
    // alive.
    explicit CablePeer(platform::Host& host) : cable(host) {}
    void run(uint64_t) override { ++g_peer_runs; }
    platform::SimLinePair cable;
};

// The PC's end of a cable that belongs to someone else.
class BorrowedEnd final : public platform::SerialLine {
public:
    // Forwards each call to an end it does not own; the cable must outlive it.
    explicit BorrowedEnd(platform::SerialLine& end) : m_end(end) {}
    bool configure(const platform::LineConfig& c) override { return m_end.configure(c); }
    [[nodiscard]] platform::LineConfig config() const override { return m_end.config(); }
    void transmit(uint8_t b) override { m_end.transmit(b); }
    [[nodiscard]] bool tx_idle() override { return m_end.tx_idle(); }
    std::optional<uint8_t> receive() override { return m_end.receive(); }
    void set_dtr(bool on) override { m_end.set_dtr(on); }
    void set_rts(bool on) override { m_end.set_rts(on); }
    [[nodiscard]] platform::ModemInputs modem_inputs() override { return m_end.modem_inputs(); }
    [[nodiscard]] bool has_modem_lines() const override { return m_end.has_modem_lines(); }
    [[nodiscard]] std::string name() const override { return m_end.name(); }

private:
    platform::SerialLine& m_end;
};

// Plays the simulation's part: returns the line, the peer that runs it and an error text. On
// failure both pointers are null and the text says why.
platform::SimConnection make_cable(std::string_view options, platform::Host& host) {
    if (options == "bad") {
        return {nullptr, nullptr, "unknown option bad"};
    }
    // The peer comes first because the line refers to its cable. The cable sits on the heap inside
    // the peer, so handing over the unique_ptr leaves that reference valid.
    auto peer = std::make_unique<CablePeer>(host);
    auto line = std::make_unique<BorrowedEnd>(peer->cable.a());
    return {std::move(line), std::move(peer), {}};
}

class ComMapOpen : public ::testing::Test {
protected:
    // The factory is shared by the whole program; left set, it would break the test that expects
    // no simulation to be built in.
    ~ComMapOpen() override { platform::set_sim_line_factory({}); }
    platform::SimHost host;
};

TEST_F(ComMapOpen, DevicesThatCannotBeOpenedAreAbsentAndSaySo) {
    char name[] = "/tmp/torv_not_a_tty_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::array<ComMapping, 4> mappings = {{
        {Kind::Device, "/nonexistent/tty", false},
        {Kind::Device, "/nonexistent/ttyS1", true},  // a default port that is not there
        {Kind::Device, name, false},
        {Kind::Sim, "family=3", false},  // no simulation in this program
    }};
    platform::ComPorts ports = platform::open_com_ports(mappings, host);
    ::unlink(name);
    for (const auto& line : ports.lines) {
        EXPECT_EQ(line, nullptr);
    }
    EXPECT_FALSE(ports.simulated);
    EXPECT_EQ(ports.notices,
              (std::vector<std::string>{
                  "torv: COM1: cannot open /nonexistent/tty: no such device",
                  std::string("torv: COM3: cannot open ") + name + ": not a serial device",
                  "torv: COM4: sim:family=3: this program has no simulated phone built in",
              }));
    // The missing default is said only when the run finds the port missing, and then names the
    // variable that sets the port.
    EXPECT_EQ(ports.absent_notes,
              (std::array<std::string, 4>{
                  "",
                  "torv: COM2: cannot open /nonexistent/ttyS1: no such device; TORV_COM2 names "
                  "the phone's port (TORV_COM2=/dev/ttyUSB0, say)",
                  "",
                  "",
              }));
}

TEST_F(ComMapOpen, PermissionDeniedNamesTheDevicesGroup) {
    // Permission bits do not stop root, so the open would not fail with the error wanted here.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root opens any device";
    }
    char name[] = "/tmp/torv_locked_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Mode 0 shuts out the owner as well.
    ASSERT_EQ(::chmod(name, 0), 0);
    // The three default mappings must add no notice of their own, as the size check below
    // confirms.
    const std::array<ComMapping, 4> mappings = {{{Kind::Device, name, false}, {}, {}, {}}};
    const platform::ComPorts ports = platform::open_com_ports(mappings, host);
    ::unlink(name);
    ASSERT_EQ(ports.notices.size(), 1u);
    // The file is ours, in our own group: there is no group to join.
    EXPECT_EQ(ports.notices[0],
              std::string("torv: COM1: cannot open ") + name + ": permission denied");
}

// Passes error codes straight to describe_open_failure(), so no open has to fail. For EACCES the
// file must really belong to a foreign group, because the hint names it.
TEST(ComMap, FailuresCarryHints) {
    char name[] = "/tmp/torv_device_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // A group this user is not in, as dialout is for most users.
    const struct group* foreign = nullptr;
    ::setgrent();
    while (const struct group* g = ::getgrent()) {
        // An owner of -1 leaves the owner unchanged. Without privileges a file can be given only
        // to one's own groups, so for an ordinary user this search normally finds nothing.
        if (g->gr_gid != ::getegid() && ::chown(name, static_cast<uid_t>(-1), g->gr_gid) == 0) {
            // A size of 0 asks just for the number of groups. A failure returns -1, which must not
            // become a huge vector size.
            const int n = ::getgroups(0, nullptr);
            std::vector<gid_t> mine(static_cast<std::size_t>(n > 0 ? n : 0));
            ::getgroups(n, mine.data());
            // chown() also succeeds for the user's supplementary groups, where the hint would be
            // wrong, so those are passed over.
            if (std::find(mine.begin(), mine.end(), g->gr_gid) == mine.end()) {
                foreign = g;
                break;
            }
        }
    }
    // The name is copied here because the entry lies in storage that the group functions own and
    // may reuse.
    const std::string group = foreign != nullptr ? foreign->gr_name : "";
    ::endgrent();
    if (!group.empty()) {
        EXPECT_EQ(platform::describe_open_failure(name, EACCES),
                  "permission denied; the device belongs to group " + group +
                      ", which this user is not in (sudo usermod -aG " + group +
                      " $USER, then log in again)");
    }
    ::unlink(name);
    EXPECT_EQ(platform::describe_open_failure("/dev/ttyUSB0", EBUSY),
              "busy; another program holds it (a modem manager or a terminal program?)");
    EXPECT_EQ(platform::describe_open_failure("/dev/ttyS1", EIO), "no serial port behind it");
    // The skip comes last so that the EBUSY and EIO checks above have run in any case.
    if (group.empty()) {
        GTEST_SKIP() << "no group to give the file to";
    }
}

TEST_F(ComMapOpen, SimulatedPhoneComesFromTheRegisteredFactory) {
    platform::set_sim_line_factory(&make_cable);
    const std::array<ComMapping, 4> mappings = {{
        {Kind::Sim, "", false},
        {Kind::None, "", false},
        {Kind::Sim, "bad", false},
        {},
    }};
    // COM1 gets a phone, COM3 is refused by the factory. One working simulation is enough to set
    // ports.simulated, and the refused one leaves no peer behind.
    platform::ComPorts ports = platform::open_com_ports(mappings, host);
    ASSERT_NE(ports.lines[0], nullptr);
    // The name comes through BorrowedEnd from the cable's own end, which shows that the factory's
    // line was installed.
    EXPECT_EQ(ports.lines[0]->name(), "sim:a");
    EXPECT_EQ(ports.lines[2], nullptr);
    EXPECT_TRUE(ports.simulated);
    EXPECT_EQ(ports.peers.size(), 1u);
    EXPECT_EQ(ports.notices, (std::vector<std::string>{
                                 "torv: COM1 is a simulated phone (sim)",
                                 "torv: COM3: sim:bad: unknown option bad",
                             }));
}

TEST(NativeHostVirtualTime, SimulatedPhoneRunsTheHostInVirtualTime) {
    // Nothing of this machine's serial devices is touched.
    ::setenv("TORV_COM1", "sim:x", 1);
    for (const char* name : {"TORV_COM2", "TORV_COM3", "TORV_COM4"}) {
        ::setenv(name, "none", 1);
    }
    platform::set_sim_line_factory(&make_cable);
    {
        platform::NativeHost host;
        platform::map_com_ports(host);
        EXPECT_TRUE(host.virtual_clock());
        ASSERT_NE(host.serial_line(1), nullptr);
        EXPECT_EQ(host.serial_line(2), nullptr);

        // Reset after the ports are mapped, so that the count covers the loop alone.
        g_peer_runs = 0;
        const int64_t wall = host.wall_seconds();
        const uint64_t start = host.now_ns();
        // 2,000,000 points of 1 us make 2 s of virtual time, the 2,000,000,000 ns checked below.
        for (int i = 0; i < 2'000'000; ++i) {
            (void)host.interrupt_point(platform::PointState{});
        }
        EXPECT_EQ(host.now_ns() - start, 2'000'000'000u) << "a quantum of 1 us per point";
        EXPECT_EQ(g_peer_runs, 2'000'000) << "the phone runs at every point";
        // wall_seconds() gives whole seconds, so the two bounds leave one second of slack.
        EXPECT_GE(host.wall_seconds() - wall, 2) << "the wall clock follows virtual time";
        EXPECT_LE(host.wall_seconds() - wall, 3);
    }
    platform::set_sim_line_factory({});
    {
        // TORV_COM1 still says "sim:x"; with the factory gone, COM1 gets no line and the clock
        // stays real.
        platform::NativeHost host;
        platform::map_com_ports(host);
        EXPECT_FALSE(host.virtual_clock()) << "no simulation: real time";
        EXPECT_EQ(host.serial_line(1), nullptr);
    }
    // The environment belongs to the whole process, so later tests would otherwise inherit these
    // mappings.
    for (const char* name : {"TORV_COM1", "TORV_COM2", "TORV_COM3", "TORV_COM4"}) {
        ::unsetenv(name);
    }
}

}  // namespace
