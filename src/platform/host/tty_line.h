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

// A Linux tty device as a serial line: any rate through termios2 (203000 and 406000 where the
// adapter takes them), raw bytes, no flow control, exclusive use, DTR/RTS/CTS through the
// modem-control ioctls. A device without modem lines (a pseudo-terminal) works without them.
// Nothing about the device changes until the first configure(): opening a port only to see that
// it is there leaves its settings alone. The settings found at open are put back at close.
//
// The block protocol waits for an acknowledgement after every block, so an adapter that holds
// received bytes back (a USB adapter may wait 16 ms before it passes a few bytes on) slows an
// update to a crawl. The first configure() asks the driver for low latency (ASYNC_LOW_LATENCY)
// where it takes it, and close puts the old flag back; where the device's latency_timer in sysfs
// still shows more than 1 ms, one line on the error stream says so (once in the process for each
// device, however often it is opened), with the command that lowers it.
class TtyLine final : public SerialLine {
public:
    // Opens `path` for exclusive use. Null on failure, with `error` the errno that says why:
    // EBUSY when another program holds the device, ENOTTY when it is not a terminal.
    // `sysfs_root` is where the kernel's sysfs is mounted.
    static std::unique_ptr<TtyLine> open(const std::string& path, int& error,
                                         const std::string& sysfs_root = "/sys");
    ~TtyLine() override;
    TtyLine(const TtyLine&) = delete;
    TtyLine& operator=(const TtyLine&) = delete;

    // Sets rate and framing, reads them back and refuses (keeping the previous settings) when the
    // device did not take them: a rate more than 2 % off, or other framing. A pseudo-terminal
    // carries bytes, not bits: it keeps 8 data bits and no parity whatever is asked, which is
    // accepted.
    bool configure(const LineConfig& config) override;
    [[nodiscard]] LineConfig config() const override { return m_config; }
    // Bytes are paced at the line rate and may run a little ahead of the wire (LinePacer): a
    // waiting host then sleeps once for many bytes, and the device is written once for them
    // (they are held back up to HeldBytes::kHoldNs, or until the host waits, or until the program
    // looks whether they have gone).
    void transmit(uint8_t byte) override;
    // Room in the queue ahead of the wire: once it is full, only when it has drained to half
    // (at rates where a byte takes longer than the queue holds: one byte time after the last).
    [[nodiscard]] bool tx_idle() override;
    // Every byte written and its line time past.
    [[nodiscard]] bool tx_drained() override;
    [[nodiscard]] std::optional<uint64_t> tx_wait_ns() override;
    std::optional<uint8_t> receive() override;
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    [[nodiscard]] ModemInputs modem_inputs() override;
    [[nodiscard]] bool has_modem_lines() const override { return m_modem_lines; }
    [[nodiscard]] std::string name() const override { return m_path; }
    // The device, once it is configured and while it works.
    [[nodiscard]] int wait_descriptor() const override;
    // Hands over a byte the device could not take at once.
    void flush_output() override;

    [[nodiscard]] bool pseudo_terminal() const { return m_pseudo; }
    [[nodiscard]] bool gone() const override { return m_dead; }

    // The rate a device may be off and still carry bytes.
    static constexpr double kRateTolerance = 0.02;
    // After a read that found nothing, the device is asked again only this much later: the
    // virtual PC polls its lines at every interrupt point, far more often than bytes arrive.
    static constexpr uint64_t kIdleReadIntervalNs = 10'000;

private:
    struct Settings;  // termios2, kept out of this header

    TtyLine(int fd, std::string path, bool modem_lines, bool pseudo,
            std::unique_ptr<Settings> saved, std::string latency_timer);
    // Low latency from the driver, and the notice when the adapter still holds bytes back.
    void ask_low_latency();
    void set_modem_bit(int bit, bool on);
    // Writes what is held back; true when nothing is left.
    bool write_held();
    // Waits until what was sent has had its line time, so that a new rate does not catch it.
    void drain();

    // The device failed (unplugged): say so once and stop using it.
    void lost(const char* what, int error);

    int m_fd;
    std::string m_path;
    bool m_modem_lines;
    bool m_pseudo;
    bool m_dead = false;
    std::unique_ptr<Settings> m_saved;    // as found at open
    std::unique_ptr<Settings> m_current;  // as last set, once configured
    std::string m_latency_timer;          // the device's latency_timer in sysfs
    std::optional<int> m_serial_flags;    // the driver's flags as found, when low latency was set
    LineConfig m_config{};
    std::array<uint8_t, 256> m_rx{};
    std::size_t m_rx_pos = 0;
    std::size_t m_rx_len = 0;
    uint64_t m_next_read_ns = 0;
    HeldBytes m_held;
};

// The line for the error stream when `latency_timer` (a USB adapter's setting in sysfs, in
// milliseconds) shows more than 1 ms: what it costs and the command that lowers it. Empty when
// the file is not there or shows 1 ms or less.
[[nodiscard]] std::string latency_timer_note(const std::string& device,
                                             const std::string& latency_timer);

}  // namespace platform
