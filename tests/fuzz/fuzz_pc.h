#pragma once

// The virtual PC the fuzz targets run on: a simulated host whose working directory is a
// directory of the target's own, where each input is written as a file for the readers to open.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/host/sim_host.h"
#include "platform/host/sim_line.h"
#include "platform/machine.h"

namespace torv::fuzz {

// Plays an input's bytes from the far end of a cable, one after another at the line's pace.
class Player final : public platform::SimPeer {
public:
    Player(platform::SimLineEnd& end, std::span<const uint8_t> bytes)
        : m_end(end), m_bytes(bytes) {}
    void run(uint64_t) override {
        if (m_next < m_bytes.size() && m_end.tx_idle()) {
            m_end.transmit(m_bytes[m_next++]);
        }
    }

private:
    platform::SimLineEnd& m_end;
    std::span<const uint8_t> m_bytes;
    std::size_t m_next = 0;
};

// A virtual PC of its own for one input: COM1 is end A of a simulated cable, in coarse virtual
// time (waits of seconds pass quickly, a byte at 57600 baud still takes tens of steps). Every
// module of the system starts afresh, and is put back when the PC goes.
class CablePc {
public:
    CablePc();
    ~CablePc();
    CablePc(const CablePc&) = delete;
    CablePc& operator=(const CablePc&) = delete;

    // End B plays the bytes from now on, at the rate it is configured for.
    void play(std::span<const uint8_t> bytes);

    platform::SimHost host;
    platform::SimLinePair cable{host};

private:
    bool m_wired;

public:
    platform::Machine machine;

private:
    platform::MachineScope m_scope;
    std::optional<Player> m_player;
};

platform::SimHost& fuzz_host();
// Writes `size` bytes to `name` in the target's directory.
void write_input(const std::string& name, const uint8_t* data, std::size_t size);

}  // namespace torv::fuzz
