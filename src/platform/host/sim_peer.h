#pragma once

#include <cstdint>

namespace platform {

// Something on the far side of the virtual PC that runs in virtual time: a simulated phone, a
// scripted test peer. It runs at every interrupt point with the current virtual time.
class SimPeer {
public:
    virtual ~SimPeer() = default;
    virtual void run(uint64_t now_ns) = 0;
};

}  // namespace platform
