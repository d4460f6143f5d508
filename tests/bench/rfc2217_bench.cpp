// Bulk bytes from the PC through a network serial port at 115200 baud 8N1, through pyserial's
// port manager and through ser2net, each serving a pty: the rate at which the bytes reach the
// pty's far side, beside the line rate (11,520 bytes a second). The line paces itself at the line
// rate as a tty does, so the figure shows what coalescing, the network and the server cost; the
// same bytes through a tty line on a pty are the yardstick.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/rfc2217_line.h"
#include "platform/host/tty_line.h"
#include "support/pty_pair.h"
#include "support/rfc2217_servers.h"

namespace {

using torv::test::PtyPair;
using torv::test::RealServer;
using torv::test::ServerKind;

constexpr std::size_t kBytes = 16 * 1024;
const platform::LineConfig k115200_8N1{115200, 8, platform::Parity::None, 1};

// Sends the bytes as the UART does (each when the transmitter is free) and times their arrival
// at the pty's master; the iteration's time is from the first byte handed over to the last one
// read.
void time_bulk(benchmark::State& state, platform::SerialLine& line, const PtyPair& pty) {
    std::vector<uint8_t> data(kBytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    double seconds = 0;
    for (auto _ : state) {
        std::size_t got = 0;
        std::chrono::steady_clock::time_point last;
        std::thread reader([&] {
            got = pty.read(kBytes, 5000).size();
            last = std::chrono::steady_clock::now();
        });
        const auto first = std::chrono::steady_clock::now();
        for (const uint8_t b : data) {
            while (!line.tx_idle()) {
            }
            line.transmit(b);
        }
        while (!line.tx_idle()) {
        }
        line.flush_output();
        reader.join();
        if (got != kBytes) {
            state.SkipWithError("bytes lost on the way");
            return;
        }
        const double s = std::chrono::duration<double>(last - first).count();
        state.SetIterationTime(s);
        seconds += s;
    }
    const double rate =
        static_cast<double>(kBytes) * static_cast<double>(state.iterations()) / seconds;
    state.counters["bytes_per_s"] = rate;
    state.counters["line_rate_percent"] = 100.0 * rate / (k115200_8N1.baud / 10.0);
}

void BM_Rfc2217Bulk115200(benchmark::State& state, ServerKind kind) {
    PtyPair pty;
    auto server = RealServer::start(kind, pty.slave());
    std::string error;
    auto line = server->url().empty() ? nullptr : platform::Rfc2217Line::open(server->url(), error);
    if (!line || !line->configure(k115200_8N1)) {
        state.SkipWithError(("no server: " + server->why() + error).c_str());
        return;
    }
    time_bulk(state, *line, pty);
}

void BM_TtyBulk115200(benchmark::State& state) {
    PtyPair pty;
    int error = 0;
    auto line = platform::TtyLine::open(pty.slave(), error);
    if (!line || !line->configure(k115200_8N1)) {
        state.SkipWithError("no pty");
        return;
    }
    time_bulk(state, *line, pty);
}

BENCHMARK_CAPTURE(BM_Rfc2217Bulk115200, pyserial, ServerKind::Pyserial)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Rfc2217Bulk115200, ser2net, ServerKind::Ser2net)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TtyBulk115200)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
