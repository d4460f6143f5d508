// Reading 512 KB of flash back over the service bus, as VERIFY does after an update, against
// the simulated phone's running software in virtual time. The line's limit for it: at 57600
// baud 8N1 the phone's answers can carry at most 31 data bytes in a frame of 35 bytes (type,
// length, check, the command byte, the data), 10 bits a byte, back to back; the requests go the
// other way at the same time. `efficiency_pct` is that limit over the virtual time the read-back
// took; `answer_ms` is the phone's reaction time to a request.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/run.h"
#include "platform/host/sim_host.h"
#include "platform/machine.h"
#include "service/kdl.h"
#include "sim/flash.h"
#include "sim/make_sim_phone.h"
#include "update/readback.h"

namespace {

constexpr int kPort = 0;
constexpr uint32_t kStart = 0x010000;
constexpr uint32_t kBytes = 512 * 1024;
constexpr double kBaud = 57600;
constexpr double kBitsPerByte = 10;
constexpr double kAnswerFrameBytes = 3 + 1 + 31;
constexpr double kDataPerAnswer = 31;

void BM_ReadBack512K(benchmark::State& state) {
    const auto answer_ms = static_cast<uint32_t>(state.range(0));
    double virtual_s = 0;
    for (auto _ : state) {
        platform::SimHost host;
        std::string error;
        auto rig = sim::make_sim_phone(
            "family=1,running=yes,flash_size=8,answer_ms=" + std::to_string(answer_ms), host,
            &error);
        if (!rig) {
            state.SkipWithError(error.c_str());
            return;
        }
        host.set_serial_line(1, rig->pc_line());
        host.add_peer(rig->peer());
        platform::Machine machine(host);
        platform::MachineScope scope(machine);
        torv::reset_system_state();
        // What the phone's flash holds is what the read-back expects.
        const std::span<const uint8_t> flash = rig->phone().flash().bytes();
        const std::vector<torv::FlashSpan> spans = {
            {kStart,
             std::vector<uint8_t>(flash.begin() + kStart, flash.begin() + kStart + kBytes)}};
        (void)torv::kdl_open(kPort, torv::kBaudIndex57600, 1024);
        const uint64_t start = host.now_ns();
        const torv::ReadbackResult r = torv::read_back_flash(kPort, 1, spans);
        virtual_s = static_cast<double>(host.now_ns() - start) / 1e9;
        (void)torv::kdl_close(kPort);
        if (r.end != torv::ReadbackEnd::Agreed || r.bytes != kBytes) {
            state.SkipWithError("the read-back did not agree");
        }
        host.remove_peer(rig->peer());
        torv::reset_system_state();
    }
    const double limit_s = kBytes / kDataPerAnswer * kAnswerFrameBytes * kBitsPerByte / kBaud;
    state.SetLabel("57600 8N1, answer " + std::to_string(answer_ms) + " ms");
    state.counters["virtual_s"] = virtual_s;
    state.counters["limit_s"] = limit_s;
    state.counters["efficiency_pct"] = 100.0 * limit_s / virtual_s;
}

BENCHMARK(BM_ReadBack512K)->Arg(0)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
