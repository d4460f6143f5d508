/*
 * Provides two virtual PCs: one built on first use and kept for the whole process, which holds
 * input files in memory, and one built per input, whose cable carries the played bytes. Playing
 * registers a peer with the host, which sends a byte whenever the line is free.
 */
#include "fuzz_pc.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "driver/run.h"
#include "platform/machine.h"

namespace torv::fuzz {
namespace {

struct FuzzPc {
    platform::SimHost host;
    platform::Machine machine{host};
    std::filesystem::path dir;

    FuzzPc() {
        // The process id keeps targets running in parallel out of each other's directory.
        dir = std::filesystem::temp_directory_path() / ("torv_fuzz_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        host.set_working_dir(dir.string());
        platform::install_machine(&machine);
    }
    ~FuzzPc() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

FuzzPc& pc() {
    static FuzzPc p;
    return p;
}

}  // namespace

platform::SimHost& fuzz_host() {
    return pc().host;
}

void Player::run(uint64_t now_ns) {
    if (m_next < m_bytes.size() && now_ns >= m_end.tx_free_at()) {  // the line is idle
        m_end.transmit(m_bytes[m_next++]);
    }
}

uint64_t Player::next_event_ns(uint64_t) {
    // With bytes left, the next event is when the line falls free; afterwards there is none.
    return m_next < m_bytes.size() ? m_end.tx_free_at() : kNoEvent;
}

// Members initialise in declaration order, so the line is attached before the machine is built on
// the host.
CablePc::CablePc()
    : m_wired((host.set_quantum_ns(5'000), host.set_idle_step_limit_ns(1'000'000),
               host.set_serial_line(1, &cable.a()), true)),
      machine(host),
      m_scope(machine) {
    torv::reset_system_state();
}

CablePc::~CablePc() {
    if (m_player) {
        // The host holds a pointer into m_player, which is destroyed before the host.
        host.remove_peer(&*m_player);
    }
    torv::reset_system_state();
}

void CablePc::play(std::span<const uint8_t> bytes) {
    // The player keeps a view, so the caller's bytes must outlive it.
    m_player.emplace(cable.b(), bytes);
    host.add_peer(&*m_player);
}

void write_input(const std::string& name, const uint8_t* data, std::size_t size) {
    pc().host.put_memory_file(name, std::vector<uint8_t>(data, data + size));
}

}  // namespace torv::fuzz
