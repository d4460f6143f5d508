// The native host on a real line: a pseudo-terminal pair, whose master a thread of the benchmark
// plays as the phone. Reports how soon a byte that arrives on the line is in the driver's ring,
// and how much of a core the PC takes while it sends blocks at the line rate and waits for their
// acknowledgements.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "../support/pty_pair.h"
#include "blocks.h"
#include "driver/run.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "platform/host/native_host.h"
#include "platform/host/tty_line.h"
#include "platform/machine.h"

namespace {

constexpr int kPort = 0;
constexpr uint8_t kDivisor115200 = 1;
const platform::LineConfig k115200_8E1{115200, 8, platform::Parity::Even, 1};

double thread_cpu_seconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The times this thread gave up the processor: once per sleep.
long thread_sleeps() {
    struct rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// The native host with COM1 on the slave of a pty, opened by the update link's driver.
struct PtyPc {
    torv::test::PtyPair pty;
    platform::NativeHost host;
    std::unique_ptr<platform::Machine> machine;
    std::unique_ptr<platform::MachineScope> scope;

    explicit PtyPc(benchmark::State& state) {
        int error = 0;
        auto line = platform::TtyLine::open(pty.slave(), error);
        if (!line) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        host.set_serial_line(1, std::move(line));
        machine = std::make_unique<platform::Machine>(host);
        scope = std::make_unique<platform::MachineScope>(*machine);
        torv::reset_system_state();
        torv::uart_open(kPort, kDivisor115200, torv::kFraming8E1, 0);
    }
    ~PtyPc() {
        if (machine) {
            torv::uart_close(kPort);
            torv::reset_system_state();
        }
    }
    PtyPc(const PtyPc&) = delete;
    PtyPc& operator=(const PtyPc&) = delete;
};

// The phone's byte 5Ah, 2 ms from now (the waiting side is asleep by then), and when it went.
std::thread send_later(const torv::test::PtyPair& pty,
                       std::chrono::steady_clock::time_point& sent) {
    return std::thread([&pty, &sent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sent = std::chrono::steady_clock::now();
        (void)pty.write({0x5A});
    });
}

void report_latencies(benchmark::State& state, std::vector<double>& latencies_us) {
    if (latencies_us.empty()) {
        return;
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    double sum = 0;
    for (const double l : latencies_us) {
        sum += l;
    }
    state.counters["mean_us"] = sum / static_cast<double>(latencies_us.size());
    state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    state.counters["max_us"] = latencies_us.back();
}

// The reference: the same byte to a thread that sleeps in poll() on the slave itself (raw, as the
// pair leaves it), as fast as the pseudo-terminal can deliver.
void BM_PtyByteLatencyAlone(benchmark::State& state) {
    torv::test::PtyPair pty;
    const int slave = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    std::vector<double> latencies_us;
    for (auto _ : state) {
        std::chrono::steady_clock::time_point sent;
        std::thread phone = send_later(pty, sent);
        struct pollfd p {
            slave, POLLIN, 0
        };
        (void)::poll(&p, 1, 3000);
        uint8_t byte = 0;
        (void)::read(slave, &byte, 1);
        const auto seen = std::chrono::steady_clock::now();
        phone.join();
        latencies_us.push_back(std::chrono::duration<double, std::micro>(seen - sent).count());
    }
    ::close(slave);
    report_latencies(state, latencies_us);
}
BENCHMARK(BM_PtyByteLatencyAlone)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NativePtyByteLatency(benchmark::State& state) {
    PtyPc pc(state);
    std::vector<double> latencies_us;
    for (auto _ : state) {
        std::chrono::steady_clock::time_point sent;
        std::thread phone = send_later(pc.pty, sent);
        const int byte = torv::uart_get_byte_wait(kPort, 3);
        const auto seen = std::chrono::steady_clock::now();
        phone.join();
        if (byte != 0x5A) {
            state.SkipWithError("the byte did not arrive");
            break;
        }
        latencies_us.push_back(std::chrono::duration<double, std::micro>(seen - sent).count());
    }
    report_latencies(state, latencies_us);
}
BENCHMARK(BM_NativePtyByteLatency)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NativePtyTransfer(benchmark::State& state) {
    constexpr uint32_t kBlocks = 200;
    using torv::bench::kBlockBytes;
    const std::vector<uint8_t> data = torv::bench::mobile_software_blocks(kBlocks);
    PtyPc pc(state);
    double wall = 0;
    double cpu = 0;
    long sleeps = 0;
    for (auto _ : state) {
        // The phone acknowledges every whole block as soon as it has it.
        std::atomic<bool> stop{false};
        std::thread phone([&] {
            std::size_t have = 0;
            while (!stop.load()) {
                struct pollfd p {
                    pc.pty.master(), POLLIN, 0
                };
                if (::poll(&p, 1, 10) <= 0) {
                    continue;
                }
                uint8_t buffer[256];
                const ssize_t n = ::read(pc.pty.master(), buffer, sizeof buffer);
                if (n <= 0) {
                    continue;
                }
                have += static_cast<std::size_t>(n);
                for (; have >= kBlockBytes; have -= kBlockBytes) {
                    (void)pc.pty.write({torv::kAck});
                }
            }
        });
        const double c0 = thread_cpu_seconds();
        const long s0 = thread_sleeps();
        const auto w0 = std::chrono::steady_clock::now();
        torv::set_transfer_mode(torv::kTransferMobileSoftware);
        const int r = torv::daten_senden(kPort, data.data(), static_cast<uint32_t>(data.size()),
                                         kBlocks, torv::kOutputQuiet);
        torv::set_transfer_mode(torv::kTransferControl);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        cpu += thread_cpu_seconds() - c0;
        sleeps += thread_sleeps() - s0;
        stop = true;
        phone.join();
        if (r != torv::kSendAcked) {
            state.SkipWithError("the transfer did not go through");
            break;
        }
    }
    const double line_s = static_cast<double>(data.size() + kBlocks) *
                          static_cast<double>(k115200_8E1.byte_time_ns()) / 1e9;
    state.counters["wall_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
    state.counters["line_limit_s"] = line_s;
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["cpu_share_pct"] = benchmark::Counter(wall > 0 ? 100.0 * cpu / wall : 0);
    const double bytes = static_cast<double>(data.size()) * static_cast<double>(state.iterations());
    state.counters["cpu_us_per_byte"] = 1e6 * cpu / bytes;
    state.counters["sleeps_per_byte"] = static_cast<double>(sleeps) / bytes;
}
BENCHMARK(BM_NativePtyTransfer)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
