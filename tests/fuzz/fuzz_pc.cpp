#include "fuzz_pc.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "driver/run.h"
#include "platform/machine.h"

namespace torv::fuzz {
namespace {

struct FuzzPc {
    platform::SimHost host;
    platform::Machine machine{host};
    std::filesystem::path dir;

    FuzzPc() {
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

CablePc::CablePc()
    : m_wired((host.set_quantum_ns(5'000), host.set_idle_step_limit_ns(1'000'000),
               host.set_serial_line(1, &cable.a()), true)),
      machine(host),
      m_scope(machine) {
    torv::reset_system_state();
}

CablePc::~CablePc() {
    if (m_player) {
        host.remove_peer(&*m_player);
    }
    torv::reset_system_state();
}

void CablePc::play(std::span<const uint8_t> bytes) {
    m_player.emplace(cable.b(), bytes);
    host.add_peer(&*m_player);
}

void write_input(const std::string& name, const uint8_t* data, std::size_t size) {
    const std::string path = (pc().dir / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size)) {
        std::abort();
    }
    std::fclose(f);
}

}  // namespace torv::fuzz
