// The E-Plix boot step over a real tty: the PC's side of a pty pair through the tty backend
// (termios2), the simulated phone on the other side, measuring the rate the PC's side is set to
// as an autobauding phone would.

#ifdef TORV_HAVE_PHONESIM

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "boot/eplix_step.h"
#include "link/uart.h"
#include "platform/host/tty_line.h"
#include "platform/pc.h"
#include "pty_port.h"
#include "pty_rate.h"
#include "sim/phone.h"
#include "support/sim_pc.h"

namespace {

struct TtyCase {
    const char* name;
    bool fast_card;
    uint8_t update_divisor;
    int special_card;
    uint32_t tty_rate;  // the rate of the PC's side once the boot is over
};

class EplixTty : public torv::test::SimPcTest, public testing::WithParamInterface<TtyCase> {
protected:
    EplixTty() {
        std::string error;
        m_port = phonesim::PtyPort::open(error);
        EXPECT_TRUE(m_port) << error;
        EXPECT_TRUE(sim::apply_options("family=3", m_scenario, error)) << error;
    }
    ~EplixTty() override {
        host.remove_peer(m_phone.get());
        host.set_serial_line(1, nullptr);  // the line goes before the machine's UART
        machine.install_serial_ports();
    }

    std::unique_ptr<phonesim::PtyPort> m_port;
    sim::Scenario m_scenario;
    std::unique_ptr<sim::SimPhone> m_phone;
    std::unique_ptr<platform::TtyLine> m_line;
};

TEST_P(EplixTty, TheRateReachedIsTheTtysRate) {
    const TtyCase& c = GetParam();
    ASSERT_TRUE(m_port);
    int error = 0;
    m_line = platform::TtyLine::open(m_port->slave_name(), error);
    ASSERT_TRUE(m_line) << std::strerror(error);
    m_phone = std::make_unique<sim::SimPhone>(m_scenario, *m_port);
    host.add_peer(m_phone.get());
    host.set_serial_line(1, m_line.get());
    machine.install_serial_ports();
    platform::set_fast_card(c.fast_card);

    torv::uart_open(0, 2, torv::kFraming8E1, 0);
    uint8_t divisor = c.update_divisor;
    int special = c.special_card;
    int32_t baudrate = 0;
    EXPECT_EQ(torv::boot_eplix(0, divisor, 2, torv::kFraming8N1, special, baudrate, 0), 0)
        << m_phone->record().text();
    EXPECT_EQ(phonesim::tty_output_rate(m_port->fd()), std::optional<uint32_t>(c.tty_rate));
    EXPECT_EQ(m_phone->stage(), sim::Stage::Loader);
    EXPECT_EQ(m_phone->line().baud, c.tty_rate) << "the phone measured the tty's rate";
    torv::uart_close(0);
}

INSTANTIATE_TEST_SUITE_P(Rates, EplixTty,
                         testing::Values(TtyCase{"at_115200", false, 1, 0, 115200},
                                         TtyCase{"at_200000", false, 2, 1, 200000},
                                         TtyCase{"at_203000_fast_card", true, 2, 1, 203000},
                                         TtyCase{"at_400000", false, 1, 1, 400000},
                                         TtyCase{"at_406000_fast_card", true, 1, 1, 406000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#endif
