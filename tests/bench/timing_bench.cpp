// How much processor time the native host spends in a busy wait: delay_ms polls the timer without
// pause, and the host sleeps briefly whenever a poll finds nothing to do. Reports CPU time beside
// the wall time of a 2-second delay.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "platform/host/native_host.h"
#include "platform/machine.h"
#include "runtime/timing.h"

namespace {

double cpu_seconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_NativeDelay2s(benchmark::State& state) {
    platform::NativeHost host;
    platform::Machine machine(host);
    platform::MachineScope scope(machine);
    torv::reset_timing();
    torv::timing_init();
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double c0 = cpu_seconds();
        const auto w0 = std::chrono::steady_clock::now();
        torv::delay_ms(2000);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        cpu += cpu_seconds() - c0;
    }
    state.counters["wall_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["cpu_share_pct"] = benchmark::Counter(wall > 0 ? 100.0 * cpu / wall : 0);
}
BENCHMARK(BM_NativeDelay2s)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
