#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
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

// Where a burst of bytes for an idle line begins, and when its first bytes go: as soon as their
// line time outlasts two of the line's writes, so that the far end runs on them while the next
// ones are handed over and written. Where a write costs little (Linux) that is the first byte
// alone; where it takes longer than a byte (a port under Wine, where every call is a round trip to
// the Wine server) a byte each write would leave the wire idle after every byte.
class BurstStart {
public:
    // A byte was handed over at `now_ns` while nothing was held (before the pacer takes it).
    void first_held(uint64_t now_ns, const LinePacer& pacer) {
        if (pacer.drained(now_ns)) {
            m_began_ns = now_ns;
        }
    }
    // After the pacer took the byte: true when what is held should be written now.
    [[nodiscard]] bool due(const LinePacer& pacer) {
        if (m_began_ns && pacer.wire_free_ns() - *m_began_ns >= 2 * m_write_ns) {
            m_began_ns.reset();
            return true;
        }
        return false;
    }
    // What was held has been written, which took `took_ns`.
    void written(uint64_t took_ns) {
        m_write_ns = took_ns;
        m_began_ns.reset();
    }

private:
    uint64_t m_write_ns = 0;
    std::optional<uint64_t> m_began_ns;
};

// The bytes a line on a local device has taken and not yet written to it. A byte for an idle line
// starts a burst (BurstStart); the bytes that follow its first ones are gathered until the queue is
// full (the program then waits), kHoldNs have passed since the first of them, or the host waits.
struct HeldBytes {
    static constexpr uint64_t kHoldNs = 100'000;

    std::vector<uint8_t> bytes;  // handed over, not yet written
    uint64_t since_ns = 0;       // when the first of them was handed over
    LinePacer pacer;
    BurstStart burst;  // told of the writes by a line that measures them

    // Takes a byte `byte_ns` long on the wire at `now_ns`; true when the held bytes should be
    // written now.
    [[nodiscard]] bool take(uint8_t byte, uint64_t now_ns, uint64_t byte_ns) {
        if (bytes.empty()) {
            since_ns = now_ns;
            burst.first_held(now_ns, pacer);
        }
        bytes.push_back(byte);
        pacer.take(now_ns, byte_ns);
        return burst.due(pacer) || !pacer.ready(now_ns, byte_ns);
    }
    // Bytes have been held for kHoldNs: they should be written now.
    [[nodiscard]] bool overdue(uint64_t now_ns) const {
        return !bytes.empty() && now_ns - since_ns >= kHoldNs;
    }
};

}  // namespace platform
