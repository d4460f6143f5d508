#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/line_pacer.h"
#include "platform/host/serial_line.h"

namespace platform {

// A Windows COM port as a serial line (\\.\COMn, any number): any rate through the DCB (203000
// and 406000 where the driver takes them), raw bytes, no flow control, exclusive use (no sharing),
// DTR/RTS through EscapeCommFunction and CTS/DSR/RI/DCD through GetCommModemStatus. A device
// whose modem status cannot be read works without modem lines.
//
// Reads and writes are overlapped. Once configured, a read is always pending while the line holds
// nothing received: it asks for what the driver holds, or for one byte, so that it completes at
// the next byte; its event is the line's wait descriptor, and a waiting host wakes at once. Writes
// go as on a tty: paced at the line rate a little ahead of the wire (LinePacer), held back up to
// HeldBytes::kHoldNs to go together. Nothing about the port changes until the first configure();
// the settings found at open are put back at close.
class ComLine final : public SerialLine {
public:
    // Opens `path` for exclusive use. Null on failure, with `error` the Windows error code:
    // ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION when another program holds the port,
    // ERROR_FILE_NOT_FOUND when there is none, ERROR_INVALID_FUNCTION when it is no serial port.
    static std::unique_ptr<ComLine> open(const std::string& path, int& error);
    ~ComLine() override;
    ComLine(const ComLine&) = delete;
    ComLine& operator=(const ComLine&) = delete;

    // Sets rate and framing, reads them back and refuses (keeping the previous settings) when the
    // driver did not take them: a rate more than 2 % off, or other framing.
    bool configure(const LineConfig& config) override;
    [[nodiscard]] LineConfig config() const override { return m_config; }
    void transmit(uint8_t byte) override;
    [[nodiscard]] bool tx_idle() override;
    [[nodiscard]] bool tx_drained() override;
    [[nodiscard]] std::optional<uint64_t> tx_wait_ns() override;
    std::optional<uint8_t> receive() override;
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    [[nodiscard]] ModemInputs modem_inputs() override;
    [[nodiscard]] bool has_modem_lines() const override { return m_modem_lines; }
    [[nodiscard]] bool gone() const override { return m_dead; }
    [[nodiscard]] std::string name() const override { return m_path; }
    // The pending read's event (a handle, as the Windows host takes descriptors), once the port
    // is configured and while it works.
    [[nodiscard]] int wait_descriptor() const override;
    void flush_output() override;

    static constexpr double kRateTolerance = 0.02;
    // Driver queue sizes asked for.
    static constexpr unsigned long kQueueBytes = 4096;

private:
    struct Port;  // the handle, the DCBs and the overlapped operations, kept out of this header

    ComLine(std::unique_ptr<Port> port, std::string path, bool modem_lines);
    // Starts a read when none is pending; takes what it finished with.
    void start_read();
    bool collect_read(bool wait);
    // Writes what is held back once the previous write is done.
    void write_held();
    bool write_done(bool wait);
    void drain();
    void escape(unsigned long function);
    void lost(const char* what, unsigned long error);

    std::unique_ptr<Port> m_port;
    std::string m_path;
    bool m_modem_lines;
    bool m_dead = false;
    bool m_configured = false;
    bool m_dtr = false;
    bool m_rts = false;
    LineConfig m_config{};
    std::array<uint8_t, 256> m_rx{};
    std::size_t m_rx_pos = 0;
    std::size_t m_rx_len = 0;
    HeldBytes m_held;
    std::vector<uint8_t> m_writing;  // the bytes of the write in progress
};

// Windows' descriptors: a line's wait_descriptor() is a handle (an event) as an int;
// Windows keeps handle values within 32 bits.
[[nodiscard]] int descriptor_of(void* handle);
[[nodiscard]] void* handle_of(int descriptor);

}  // namespace platform
