// The mobile software's transfer against the simulated phone's update software, in virtual
// time: 512 KB in 8192 records of 64 data bytes, sent as the update sends them (chunks of the
// MSW buffer through daten_senden, transfer mode 1). Reports the virtual time of the transfer
// beside the protocol's limit at the line rate (every block's bytes out and one ACK back per
// block, nothing overlapping), and the efficiency limit / time; the processor time per iteration
// is what one simulated transfer costs.
//
// The phone answers each block after `reply_us`; 0 measures the PC alone, the simulated phone's
// default of 200 us shows what a phone's reaction time costs on top (`reply_limit_s` adds it to
// the limit, and `reply_efficiency_pct` measures against that).
//
// The simulated host's clock advances by 1 us at every interrupt point while the PC works (each
// port access costs about what an ISA bus cycle does); while the PC only polls, it moves straight
// on to the next thing the phone, its cable or the PC's own devices name. The "fine clock" runs
// advance by 100 ns while the PC works: what is left between them and the limit is the program's
// own cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/run.h"
#include "files/update_software.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "platform/host/sim_host.h"
#include "platform/machine.h"
#include "sim/flash.h"
#include "sim/make_sim_phone.h"
#include "update/steps.h"
#include "update_steps.h"

namespace {

using torv::bench::kRecordBytes;
constexpr uint32_t kRecords = 8192;  // 512 KB
constexpr uint64_t kFineClockNs = 100;

struct Line {
    const char* family;
    uint32_t baud;
    bool even_parity;
    uint8_t divisor;
    int fast_card;  // the 406000 clock (MCR OUT1)
};

// 57600 8E1; the fastest rate of each family through the program's UART driver: 203000 with
// the fast card for Plix/HiPlix and V4 (8E1) and for E-Plix (8N1).
constexpr Line kLines[] = {
    {"any", 57600, true, 2, 0},
    {"Plix/HiPlix/V4, fast card", 203000, true, 2, 1},
    {"V4", 115200, true, 1, 0},
    {"E-Plix, fast card", 203000, false, 2, 1},
};

void BM_MobileSoftware512K(benchmark::State& state) {
    const Line& line = kLines[state.range(0)];
    const uint32_t reply_us = static_cast<uint32_t>(state.range(1));
    const bool fine_clock = state.range(2) != 0;
    const std::vector<uint8_t> data = torv::bench::mobile_software(kRecords, 0x010000);
    double virtual_s = 0;
    for (auto _ : state) {
        platform::SimHost host;
        if (fine_clock) {
            host.set_quantum_ns(kFineClockNs);
            host.set_idle_step_limit_ns(kFineClockNs);
        }
        auto rig = torv::bench::phone_on_com1(
            state, host,
            "family=1,start=loader,flash_init=erased,flash_size=8,update_baud=" +
                std::to_string(line.baud) + ",loader_parity=" +
                (line.even_parity ? "even" : "none") + ",reply_us=" + std::to_string(reply_us));
        if (!rig) {
            return;
        }
        platform::Machine machine(host);
        platform::MachineScope scope(machine);
        platform::set_fast_card(line.fast_card != 0);
        torv::reset_system_state();
        torv::uart_open(torv::bench::kPhonePort, line.divisor,
                        line.even_parity ? torv::kFraming8E1 : torv::kFraming8N1, line.fast_card);
        int r = torv::bench::start_update_software(data);
        const uint64_t start = host.now_ns();
        if (r == 0) {
            r = torv::bench::send_mobile_software(data);
        }
        virtual_s = static_cast<double>(host.now_ns() - start) / 1e9;
        if (r != torv::kSendAcked || sim::first_difference(rig->phone().flash(), data)) {
            state.SkipWithError("the transfer did not go through");
        }
        torv::uart_close(torv::bench::kPhonePort);
        host.remove_peer(rig->peer());
        torv::reset_system_state();
    }
    const double bits_per_char = line.even_parity ? 11 : 10;
    const double limit_s = kRecords * (kRecordBytes + 1) * bits_per_char / line.baud;
    state.SetLabel(std::string(line.family) + " " + std::to_string(line.baud) +
                   (line.even_parity ? " 8E1" : " 8N1") + ", reply " + std::to_string(reply_us) +
                   " us" + (fine_clock ? ", fine clock" : ""));
    state.counters["virtual_s"] = virtual_s;
    state.counters["limit_s"] = limit_s;
    state.counters["efficiency_pct"] = 100.0 * limit_s / virtual_s;
    const double reply_limit_s = limit_s + kRecords * reply_us / 1e6;
    state.counters["reply_limit_s"] = reply_limit_s;
    state.counters["reply_efficiency_pct"] = 100.0 * reply_limit_s / virtual_s;
}

BENCHMARK(BM_MobileSoftware512K)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 200}, {0}})
    ->ArgsProduct({{0, 1, 2, 3}, {0}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
