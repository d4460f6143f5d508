// What a noisy line lets through unseen, on each framing the update link uses. Noise flips one
// bit of a struck frame on the wire (start, data, parity or stop bit); a receiver with parity
// sees a hit data bit, one without does not, and the block's XOR check byte is all that is left.
//
// BM_StruckFrame: every byte value with every one of its frame's bits flipped, as the receiver
// reads it: the share of struck frames that arrive changed without a parity or framing error.
//
// BM_NoisyTransfer: 128 KB of mobile software (2048 records of 64 data bytes) sent as the update
// sends it to the simulated phone's update software over a noisy line (the phone's `noise=`,
// both directions), for a number of seeds: blocks refused (the NAKs the PC got), transfers that
// failed, and records whose flash differs from what was sent although the transfer ended with
// every block acknowledged -- what passes unseen. Figures, not timings: run with
// --benchmark_filter=Noisy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/run.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "platform/host/sim_host.h"
#include "platform/host/sim_line.h"
#include "platform/machine.h"
#include "sim/make_sim_phone.h"
#include "update/steps.h"
#include "update_steps.h"

namespace {

using torv::bench::kRecordBytes;
using torv::bench::kRecordData;
constexpr uint32_t kRecords = 2048;
constexpr uint32_t kFirstAddress = 0x010000;
constexpr int kSeeds = 25;

struct Framing {
    const char* name;
    const char* phone;  // the loader's line
    bool even_parity;
};

constexpr Framing kFramings[] = {
    {"8E1 (Plix/HiPlix/V4)", "family=1,loader_parity=even", true},
    {"8N1 (E-Plix)", "family=3,loader_parity=none", false},
};

void BM_StruckFrame(benchmark::State& state) {
    const Framing& f = kFramings[state.range(0)];
    const platform::LineConfig c{
        115200, 8, f.even_parity ? platform::Parity::Even : platform::Parity::None, 1};
    uint64_t struck = 0;
    uint64_t unseen = 0;
    uint64_t seen = 0;
    uint64_t lost = 0;
    for (auto _ : state) {
        struck = unseen = seen = lost = 0;
        for (unsigned v = 0; v < 256; ++v) {
            for (unsigned bit = 0; bit < c.frame_bits(); ++bit) {
                ++struck;
                const auto read = platform::SimLinePair::decode(static_cast<uint8_t>(v), c, c, bit);
                if (read.size() == 0) {
                    ++lost;
                } else if (read[0].byte.parity_error || read[0].byte.framing_error) {
                    ++seen;
                } else if (read[0].byte.value != v) {
                    ++unseen;
                }
            }
        }
    }
    state.SetLabel(f.name);
    state.counters["unseen_pct"] =
        100.0 * static_cast<double>(unseen) / static_cast<double>(struck);
    state.counters["seen_pct"] = 100.0 * static_cast<double>(seen) / static_cast<double>(struck);
    state.counters["lost_pct"] = 100.0 * static_cast<double>(lost) / static_cast<double>(struck);
}
BENCHMARK(BM_StruckFrame)->DenseRange(0, 1);

void BM_NoisyTransfer(benchmark::State& state) {
    const Framing& f = kFramings[state.range(0)];
    const double noise = static_cast<double>(state.range(1)) * 1e-4;
    const std::vector<uint8_t> data = torv::bench::mobile_software(kRecords, kFirstAddress);
    uint64_t refused = 0;
    uint64_t failed = 0;
    uint64_t acknowledged = 0;
    uint64_t wrong_records = 0;
    uint64_t false_successes = 0;
    for (auto _ : state) {
        refused = failed = acknowledged = wrong_records = false_successes = 0;
        for (int seed = 1; seed <= kSeeds; ++seed) {
            platform::SimHost host;
            auto rig = torv::bench::phone_on_com1(
                state, host,
                std::string(f.phone) + ",start=loader,flash_init=erased,update_baud=115200,noise=" +
                    std::to_string(noise) + ",seed=" + std::to_string(seed));
            if (!rig) {
                return;
            }
            platform::Machine machine(host);
            platform::MachineScope scope(machine);
            torv::reset_system_state();
            torv::uart_open(torv::bench::kPhonePort, 1,
                            f.even_parity ? torv::kFraming8E1 : torv::kFraming8N1, 0);
            int r = torv::bench::start_update_software(data);
            const uint32_t naks_before = torv::link_nak_count();
            if (r == 0) {
                r = torv::bench::send_mobile_software(data);
            }
            refused += torv::link_nak_count() - naks_before;
            if (r != torv::kSendAcked) {
                ++failed;
            } else {
                ++acknowledged;
                const auto flash = rig->phone().flash().bytes();
                uint64_t wrong = 0;
                for (uint32_t i = 0; i < kRecords; ++i) {
                    const uint8_t* sent = data.data() + i * kRecordBytes + 4;
                    wrong += !std::equal(sent, sent + kRecordData,
                                         flash.begin() + kFirstAddress + i * kRecordData);
                }
                wrong_records += wrong;
                false_successes += wrong != 0;
            }
            torv::uart_close(torv::bench::kPhonePort);
            host.remove_peer(rig->peer());
            torv::reset_system_state();
        }
    }
    state.SetLabel(std::string(f.name) + ", noise " + std::to_string(noise) + ", " +
                   std::to_string(kSeeds) + " transfers of 128 KB");
    state.counters["naks"] = static_cast<double>(refused);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["acked"] = static_cast<double>(acknowledged);
    state.counters["false_ok"] = static_cast<double>(false_successes);
    state.counters["wrong_records"] = static_cast<double>(wrong_records);
}
BENCHMARK(BM_NoisyTransfer)
    ->ArgsProduct({{0, 1}, {1, 10, 30}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
