#pragma once

#include <cstdint>
#include <limits>

namespace platform {

// Something on the far side of the virtual PC that runs in virtual time: a simulated phone, a
// scripted test peer. It runs at every interrupt point with the current virtual time.
class SimPeer {
public:
    // next_event_ns: the peer acts only when something reaches it over its lines.
    static constexpr uint64_t kNoEvent = std::numeric_limits<uint64_t>::max();

    virtual ~SimPeer() = default;
    virtual void run(uint64_t now_ns) = 0;
    // The earliest virtual time after `now_ns` at which the peer acts by itself (a timer runs
    // out, its transmitter is free for the next byte), supposing it is run again whenever one of
    // its lines changes; kNoEvent when it only reacts. A peer that cannot tell returns `now_ns`
    // (the default): the host then keeps stepping its clock instead of jumping.
    [[nodiscard]] virtual uint64_t next_event_ns(uint64_t now_ns) { return now_ns; }
};

}  // namespace platform
