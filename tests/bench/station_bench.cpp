// Sixteen phones updated at once in real time: sixteen phonesims on ptys, torv-station on their
// other ends, a V4 phone and a 128 KB image each at 115200 baud. The same update is first run
// alone (one port, through the station as well). Reports the alone run's wall time, the slowest
// and the mean of the sixteen and how much slower the slowest was (slowest_pct, in percent of
// the alone run), the processor time of torv-station itself, of its sixteen torvs and of the
// sixteen phonesims, and that of the whole bench per second of wall time (cores).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "realtime_image.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kPhones = 16;
constexpr int kBlocks = 2048;  // 128 KB of 64-byte records

struct Phonesim {
    pid_t pid = -1;
    int out = -1;
    std::string pty;
};

Phonesim start_phonesim() {
    Phonesim p;
    int out[2];
    if (pipe(out) != 0) {
        return p;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char arg0[] = "phonesim";
    char quiet[] = "--quiet";
    char restart[] = "--restart=0";
    char options[] = "family=1";
    char* argv[] = {arg0, quiet, restart, options, nullptr};
    const int spawned = posix_spawn(&p.pid, PHONESIM_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    p.out = out[0];
    if (spawned != 0) {
        p.pid = -1;
        return p;
    }
    std::string line;
    char c = 0;
    pollfd pfd{p.out, POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 5000) == 1 &&
           read(p.out, &c, 1) == 1) {
        line += c;
    }
    const auto at = line.find(" phone on ");
    if (at != std::string::npos) {
        p.pty = line.substr(at + 10, line.find('\n') - at - 10);
    }
    return p;
}

// The processor seconds a process that still runs has used so far itself (utime and stime of
// /proc/PID/stat), or with `children` those of the children it has waited for.
double cpu_seconds_of(pid_t pid, bool children = false) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    double ticks = 0;
    const int first = children ? 16 : 14;  // cutime, cstime : utime, stime
    for (int i = 3; i <= first + 1 && fields >> field; ++i) {
        if (i >= first) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct StationRun {
    bool ok = false;
    double wall_s = 0;
    double cpu_s = 0;                 // torv-station and its torvs
    double own_cpu_s = 0;             // torv-station alone
    std::vector<double> run_seconds;  // each run's, from the results
};

// torv-station on `ptys`, in `dir`; each run's seconds read from its results file.
StationRun run_station(const fs::path& dir, const std::vector<std::string>& ptys,
                       const std::string& name) {
    StationRun r;
    std::vector<std::string> args{"torv-station",
                                  "--torv",
                                  TORV_PATH,
                                  "--dir",
                                  (dir / name).string(),
                                  "--json",
                                  (dir / (name + ".json")).string(),
                                  (dir / "UPDATE.XBI").string()};
    args.insert(args.end(), ptys.begin(), ptys.end());
    args.push_back("--");
    args.push_back("/nocheck");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / (name + ".out")).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, STATION_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return r;
    }
    // The station's own time, as last seen while it ran (its torvs' time is counted as its
    // children's once it has waited for them).
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        r.own_cpu_s = cpu_seconds_of(pid);
        usleep(100000);
    }
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The station waited for its torvs: their time is in its children's, which it counts as its
    // own once it has ended (ru_* of wait4 hold the station and its waited-for children).
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    r.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Each run's "seconds" in the results, in the order of the ports.
    std::ifstream in(dir / (name + ".json"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = text.find("\"seconds\":"); at != std::string::npos;
         at = text.find("\"seconds\":", at + 1)) {
        r.run_seconds.push_back(std::strtod(text.c_str() + at + 10, nullptr));
    }
    return r;
}

void BM_StationSixteenRealTimeUpdates(benchmark::State& state) {
    for (auto _ : state) {
        std::string why;
        const fs::path dir = torv::bench::make_realtime_image("torv_station_bench", kBlocks, why);
        if (dir.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        // One phone for the run alone, sixteen for the bench: a phone is booted once.
        std::vector<Phonesim> phones;
        for (int i = 0; i <= kPhones; ++i) {
            phones.push_back(start_phonesim());
        }
        std::vector<std::string> ptys;
        bool started = true;
        for (const Phonesim& p : phones) {
            started = started && !p.pty.empty();
            ptys.push_back(p.pty);
        }
        StationRun alone;
        StationRun bench;
        double phonesim_cpu_s = 0;
        if (started) {
            alone = run_station(dir, {ptys[0]}, "alone");
            for (int i = 1; i <= kPhones; ++i) {
                phonesim_cpu_s -= cpu_seconds_of(phones[static_cast<std::size_t>(i)].pid);
            }
            bench =
                run_station(dir, std::vector<std::string>(ptys.begin() + 1, ptys.end()), "bench");
            for (int i = 1; i <= kPhones; ++i) {
                phonesim_cpu_s += cpu_seconds_of(phones[static_cast<std::size_t>(i)].pid);
            }
        }
        for (Phonesim& p : phones) {
            if (p.pid > 0) {
                kill(p.pid, SIGTERM);
                waitpid(p.pid, nullptr, 0);
            }
            close(p.out);
        }
        if (!started || !alone.ok || !bench.ok || alone.run_seconds.size() != 1 ||
            bench.run_seconds.size() != kPhones) {
            const std::string why = "the updates did not all end 0 (see " + dir.string() + ")";
            state.SkipWithError(why.c_str());
            return;
        }
        const double alone_s = alone.run_seconds[0];
        const double slowest_s =
            *std::max_element(bench.run_seconds.begin(), bench.run_seconds.end());
        double sum = 0;
        for (const double s : bench.run_seconds) {
            sum += s;
        }
        state.counters["alone_s"] = alone_s;
        state.counters["slowest_s"] = slowest_s;
        state.counters["mean_s"] = sum / kPhones;
        state.counters["slowest_pct"] = 100.0 * (slowest_s / alone_s - 1.0);
        state.counters["bench_wall_s"] = bench.wall_s;
        state.counters["station_cpu_s"] = bench.own_cpu_s;
        state.counters["torv_cpu_s"] = bench.cpu_s - bench.own_cpu_s;
        state.counters["phonesim_cpu_s"] = phonesim_cpu_s;
        state.counters["cores"] = (bench.cpu_s + phonesim_cpu_s) / bench.wall_s;
        fs::remove_all(dir);
    }
}

BENCHMARK(BM_StationSixteenRealTimeUpdates)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
