#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/host/host.h"
#include "platform/host/serial_line.h"
#include "platform/host/sim_line.h"
#include "platform/host/sim_peer.h"

namespace platform {

// The next moment a virtual clock may move straight on to while the PC only polls: the earliest
// event its sources know of, and whether every source could tell.
class NextEvent {
public:
    explicit NextEvent(uint64_t now_ns) : m_now(now_ns) {}

    // Something happens at `at_ns`; something due now or overdue keeps the clock stepping.
    void at(uint64_t at_ns) {
        if (at_ns <= m_now) {
            m_complete = false;
        } else {
            m_next = std::min(m_next, at_ns);
        }
    }
    void point(const PointState& point) {
        if (const auto device = point.device_event_ns()) {
            at(*device);
        }
    }
    void peer(SimPeer& peer) { at(peer.next_event_ns(m_now)); }
    // A simulated cable says when it changes; a line with a descriptor carries bytes in real
    // time, which nothing foresees; any other line belongs to a peer, which speaks for it.
    void line(const SerialLine* serial) { line(serial, dynamic_cast<const SimLineEnd*>(serial)); }
    // The same for a line whose simulated end (null for none) the caller knows already.
    void line(const SerialLine* serial, const SimLineEnd* end) {
        if (end != nullptr) {
            at(end->next_change_ns(m_now));
        } else if (serial != nullptr && serial->wait_descriptor() >= 0) {
            m_complete = false;
        }
    }

    [[nodiscard]] bool complete() const { return m_complete; }
    [[nodiscard]] uint64_t next() const { return m_next; }
    // Where a wait with a deadline may jump to: the deadline or the first event before it;
    // nothing when a source could not tell or the moment has come already.
    [[nodiscard]] std::optional<uint64_t> jump(const PointState& point) const {
        if (!point.deadline_ns || !m_complete) {
            return std::nullopt;
        }
        const uint64_t target = std::min(*point.deadline_ns, m_next);
        if (target <= m_now || target == SimPeer::kNoEvent) {
            return std::nullopt;  // nothing is known to come: the clock steps on
        }
        return target;
    }

private:
    uint64_t m_now;
    uint64_t m_next = SimPeer::kNoEvent;
    bool m_complete = true;
};

}  // namespace platform
