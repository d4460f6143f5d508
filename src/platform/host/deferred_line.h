#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/serial_line.h"

namespace platform {

// A serial line whose device (a tty, a network serial port) is opened only while the program
// uses its port: from the first acquire() to the last release(). Until then the port is there
// for the PC (its UART answers) but nothing on the host is held, so that other programs may use
// the devices of the ports this one never opens. While the device is closed the line carries
// nothing: bytes handed over are dropped, nothing arrives, the modem inputs are off, and a
// configuration is only kept (the UART sets its line again once it is open).
class DeferredLine final : public SerialLine {
public:
    // Opens the device; null with `why` saying why it could not ("cannot open /dev/ttyUSB0:
    // busy; ...").
    using Opener = std::function<std::unique_ptr<SerialLine>(std::string& why)>;

    DeferredLine(std::string name, Opener opener);
    ~DeferredLine() override;
    DeferredLine(const DeferredLine&) = delete;
    DeferredLine& operator=(const DeferredLine&) = delete;

    // One more user of the line; the first opens the device. Failed, with `why`, when it cannot
    // be opened (the user is then not counted).
    Acquired acquire(std::string& why) override;
    // One user less; after the last the device is closed (its settings put back, its exclusive
    // use and lock released).
    void release() override;
    [[nodiscard]] bool is_open() const { return m_line != nullptr; }

    bool configure(const LineConfig& config) override;
    [[nodiscard]] LineConfig config() const override;
    void transmit(uint8_t byte) override;
    [[nodiscard]] bool tx_idle() override;
    [[nodiscard]] bool tx_drained() override;
    [[nodiscard]] std::optional<uint64_t> tx_wait_ns() override;
    std::optional<uint8_t> receive() override;
    std::optional<ReceivedByte> receive_frame() override;
    void discard_input() override;
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    [[nodiscard]] ModemInputs modem_inputs() override;
    [[nodiscard]] bool has_modem_lines() const override;
    [[nodiscard]] std::string name() const override { return m_name; }
    [[nodiscard]] int wait_descriptor() const override;
    void flush_output() override;

private:
    std::string m_name;
    Opener m_opener;
    std::unique_ptr<SerialLine> m_line;
    int m_users = 0;
    LineConfig m_config{};
};

}  // namespace platform
