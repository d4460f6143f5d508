#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/sim_peer.h"
#include "sim/phone_port.h"

namespace phonesim {

// The phone's port on the master side of a pty pair; the PC opens the slave. A pty carries no
// rate, no framing and no modem lines: bytes arrive as they were sent, whatever rate either side
// has set, and the ignition cannot reach the phone. The rate the PC set its side to can be read
// from the pty, though: that is what an autobauding phone measures.
class PtyPort final : public sim::PhonePort {
public:
    // Opens a new pty pair, sets the slave to raw bytes and keeps it open, so that the line
    // stays up between two programs that use it. Null with `error` set on failure.
    static std::unique_ptr<PtyPort> open(std::string& error);
    ~PtyPort() override;
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    [[nodiscard]] const std::string& slave_name() const { return m_slave_name; }
    [[nodiscard]] int fd() const { return m_master; }

    void configure(const platform::LineConfig& config) override { m_config = config; }
    [[nodiscard]] platform::LineConfig config() const override { return m_config; }
    void transmit(uint8_t byte) override;
    [[nodiscard]] bool tx_idle() override;
    std::optional<platform::ReceivedByte> receive() override;
    [[nodiscard]] std::optional<bool> ignition() override { return std::nullopt; }
    [[nodiscard]] std::optional<uint32_t> far_rate() override;
    [[nodiscard]] std::string name() const override { return m_slave_name; }
    // Bytes that arrive wake the poll on fd(); the port itself changes only while it holds
    // bytes received but not yet taken, or bytes the pty had no room for.
    [[nodiscard]] uint64_t next_change_ns(uint64_t now_ns) const override {
        return m_in.empty() && m_out.empty() ? platform::SimPeer::kNoEvent : now_ns;
    }
    // Bytes wait for room in the pty: the poll on fd() should wait for POLLOUT too.
    [[nodiscard]] bool holds_output() const { return !m_out.empty(); }

private:
    PtyPort(int master, int slave, std::string name)
        : m_master(master), m_slave(slave), m_slave_name(std::move(name)) {}
    void flush();

    int m_master;
    int m_slave;
    std::string m_slave_name;
    platform::LineConfig m_config{};
    std::deque<uint8_t> m_in;
    std::vector<uint8_t> m_out;
};

}  // namespace phonesim
