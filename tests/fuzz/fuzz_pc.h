#pragma once

// The virtual PC the fuzz targets run on: a simulated host whose working directory is a
// directory of the target's own, where each input is written as a file for the readers to open.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/host/sim_host.h"
#include "platform/host/sim_line.h"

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

platform::SimHost& fuzz_host();
// Writes `size` bytes to `name` in the target's directory.
void write_input(const std::string& name, const uint8_t* data, std::size_t size);

}  // namespace torv::fuzz
