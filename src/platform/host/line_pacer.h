#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace platform {

#ifdef _WIN32
// Windows' timers (Wine's too) wake a waiting host up to a millisecond and more late: the queue
// holds enough that half of it outlasts that.
inline constexpr uint64_t kLineQueueNs = 4'000'000;
#else
inline constexpr uint64_t kLineQueueNs = 2'000'000;
#endif

// The transmitter of a line that queues a little ahead of the wire, as a transmit buffer would:
// it takes bytes while the wire is less than kAheadNs of line time behind, and once full, takes
// more only when the queue has drained to half, so that a host that sleeps meanwhile wakes once
// for many bytes, and a late wake does not leave the wire idle. At rates where a byte takes
// longer than the queue holds, it takes one byte a byte time. Times are of any monotonic clock.
class LinePacer {
public:
    static constexpr uint64_t kAheadNs = kLineQueueNs;

    // A byte `byte_ns` long on the wire, handed over at `now_ns`.
    void take(uint64_t now_ns, uint64_t byte_ns) {
        m_wire_free_ns = std::max(m_wire_free_ns, now_ns) + byte_ns;
        m_full = m_full || m_wire_free_ns - now_ns >= ahead(byte_ns);
    }
    // Room for another byte.
    [[nodiscard]] bool ready(uint64_t now_ns, uint64_t byte_ns) {
        m_full = m_full && m_wire_free_ns > now_ns + low(byte_ns);
        return !m_full;
    }
    // How long until ready() turns true.
    [[nodiscard]] uint64_t wait_ns(uint64_t now_ns, uint64_t byte_ns) const {
        const uint64_t until = m_wire_free_ns - std::min(m_wire_free_ns, low(byte_ns));
        return m_full && until > now_ns ? until - now_ns : 0;
    }
    // Every byte has had its line time.
    [[nodiscard]] bool drained(uint64_t now_ns) const { return now_ns >= m_wire_free_ns; }
    [[nodiscard]] uint64_t wire_free_ns() const { return m_wire_free_ns; }
    // Line time still ahead of the wire, at most what the queue holds.
    [[nodiscard]] uint64_t backlog_ns(uint64_t now_ns, uint64_t byte_ns) const {
        return m_wire_free_ns > now_ns ? std::min(m_wire_free_ns - now_ns, ahead(byte_ns)) : 0;
    }

private:
    static uint64_t ahead(uint64_t byte_ns) { return std::max(kAheadNs, byte_ns); }
    static uint64_t low(uint64_t byte_ns) {
        return ahead(byte_ns) >= 2 * byte_ns ? ahead(byte_ns) / 2 : 0;
    }

    uint64_t m_wire_free_ns = 0;
    bool m_full = false;
};

// The bytes a line on a local device has taken and not yet written to it. A byte for an idle line
// goes at once; those that follow it while it is on the wire are gathered, until the queue is full
// (the program then waits), kHoldNs have passed since the first of them, or the host waits.
struct HeldBytes {
    static constexpr uint64_t kHoldNs = 100'000;

    std::vector<uint8_t> bytes;  // handed over, not yet written
    uint64_t since_ns = 0;       // when the first of them was handed over
    LinePacer pacer;

    // Takes a byte `byte_ns` long on the wire at `now_ns`; true when the held bytes should be
    // written now.
    [[nodiscard]] bool take(uint8_t byte, uint64_t now_ns, uint64_t byte_ns) {
        const bool idle = bytes.empty() && pacer.drained(now_ns);
        if (bytes.empty()) {
            since_ns = now_ns;
        }
        bytes.push_back(byte);
        pacer.take(now_ns, byte_ns);
        return idle || !pacer.ready(now_ns, byte_ns);
    }
    // Bytes have been held for kHoldNs: they should be written now.
    [[nodiscard]] bool overdue(uint64_t now_ns) const {
        return !bytes.empty() && now_ns - since_ns >= kHoldNs;
    }
};

}  // namespace platform
