// The block protocol's pace on the simulated cable: 1,000 mobile-software blocks of 69 bytes at
// 57600 baud 8E1, each acknowledged at once by a scripted phone. Reports the virtual time of the
// transfer beside the time the line itself needs for the blocks and their ACKs (the protocol's
// limit), and the processor time one simulated transfer costs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "../link/scripted_phone.h"
#include "blocks.h"
#include "driver/run.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "platform/host/sim_host.h"
#include "platform/host/sim_line.h"
#include "platform/machine.h"

namespace {

constexpr uint32_t kBlocks = 1000;
constexpr int kPort = 0;
constexpr uint8_t kDivisor57600 = 2;
const platform::LineConfig k57600_8E1{57600, 8, platform::Parity::Even, 1};

void BM_ThousandBlocksAcknowledgedAtOnce(benchmark::State& state) {
    const std::vector<uint8_t> data = torv::bench::mobile_software_blocks(kBlocks);
    double virtual_ms = 0;
    for (auto _ : state) {
        platform::SimHost host;
        platform::SimLinePair cable(host);
        (void)cable.b().configure(k57600_8E1);
        host.set_serial_line(1, &cable.a());
        platform::Machine machine(host);
        platform::MachineScope scope(machine);
        torv::reset_system_state();
        torv::test::ScriptedPhone phone(cable.b());
        for (uint32_t i = 0; i < kBlocks; ++i) {
            phone.expect({data.begin() + i * 69, data.begin() + (i + 1) * 69}).send({torv::kAck});
        }
        host.add_peer(&phone);
        torv::uart_open(kPort, kDivisor57600, torv::kFraming8E1, 0);
        const uint64_t start = host.now_ns();
        torv::set_transfer_mode(torv::kTransferMobileSoftware);
        const int r = torv::daten_senden(kPort, data.data(), static_cast<uint32_t>(data.size()),
                                         kBlocks, torv::kOutputQuiet);
        torv::set_transfer_mode(torv::kTransferControl);
        virtual_ms = static_cast<double>(host.now_ns() - start) / 1e6;
        if (r != torv::kSendAcked || !phone.done() || !phone.mismatches().empty()) {
            state.SkipWithError("the transfer did not go through");
        }
        torv::uart_close(kPort);
        host.remove_peer(&phone);
        torv::reset_system_state();
    }
    const double line_bytes = static_cast<double>(data.size() + kBlocks);
    state.counters["line_bytes"] = line_bytes;
    state.counters["virtual_ms"] = virtual_ms;
    state.counters["line_limit_ms"] =
        line_bytes * static_cast<double>(k57600_8E1.byte_time_ns()) / 1e6;
}
BENCHMARK(BM_ThousandBlocksAcknowledgedAtOnce)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
