// A whole update in real time: phonesim on a pty (argument 0) or served as an RFC 2217 network
// port (argument 1) and the torv program on its other end, a V4 phone and a 512 KB image at
// 115200 baud. Reports torv's wall time and processor time (user and
// system, from the kernel's accounting of the child) beside the limit the line rate sets for the
// mobile software alone (8192 blocks of 69 bytes and an ACK each, 11 bits a character). The run
// also boots the phone, erases its flash (one area of 1 s) and reads the statistics, so the
// wall time holds a few seconds more than the transfer; the transfer itself is timed from torv's
// "transmitting mobile-data" line to its 100 % line (transfer_s, transfer_pct). The simulated
// phone takes 200 us to react to each block, as a phone does: over RFC 2217, where the phone's
// cable carries every byte at the line rate after it reached the server, the transfer can reach
// at most about 95.7 % of the limit; on a pty, where the PC's own pacing is the only line time,
// about 100 %.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "realtime_image.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kBlocks = 8192;  // 512 KB of 64-byte records
constexpr double kLineLimitS = kBlocks * 70.0 * 11.0 / 115200.0;

// The first line phonesim prints names its port: "phonesim: boot family 1 phone on /dev/pts/7"
// or "... on rfc2217://127.0.0.1:40123".
std::string read_port_name(int fd) {
    std::string line;
    char c = 0;
    pollfd pfd{fd, POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 5000) == 1 &&
           read(fd, &c, 1) == 1) {
        line += c;
    }
    const auto at = line.find(" phone on ");
    return at == std::string::npos ? "" : line.substr(at + 10, line.find('\n') - at - 10);
}

void BM_RealTimeUpdate512K(benchmark::State& state) {
    for (auto _ : state) {
        std::string why;
        const fs::path dir = torv::bench::make_realtime_image("torv_realtime", kBlocks, why);
        if (dir.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }

        int out[2];
        if (pipe(out) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string options = "family=1,flash_dump=" + (dir / "flash.bin").string();
        char arg0[] = "phonesim";
        char quiet[] = "--quiet";
        char restart[] = "--restart=0";
        std::string options_arg = options;
        char rfc2217[] = "--rfc2217";
        char any_port[] = "0";
        char* pty_argv[] = {arg0, quiet, restart, options_arg.data(), nullptr};
        char* network_argv[] = {arg0, quiet, rfc2217, any_port, options_arg.data(), nullptr};
        char** phonesim_argv = state.range(0) == 0 ? pty_argv : network_argv;
        pid_t phonesim = 0;
        const int spawned =
            posix_spawn(&phonesim, PHONESIM_PATH, &actions, nullptr, phonesim_argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        const std::string port = spawned == 0 ? read_port_name(out[0]) : "";
        if (port.empty()) {
            state.SkipWithError("phonesim did not start");
            close(out[0]);
            return;
        }

        int lines[2];
        if (pipe(lines) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const pid_t torv = fork();
        if (torv == 0) {
            if (chdir(dir.c_str()) != 0) {
                _exit(127);
            }
            setenv("TORV_COM1", port.c_str(), 1);
            setenv("NO_COLOR", "1", 1);
            setenv("TERM", "dumb", 1);
            if (dup2(lines[1], STDOUT_FILENO) < 0 || dup2(lines[1], STDERR_FILENO) < 0) {
                _exit(127);
            }
            close(lines[0]);
            close(lines[1]);
            execl(TORV_PATH, "torv", "/nocheck", "update.xbi", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(lines[1]);
        // torv's output as it comes, for the moments the transfer begins and ends.
        std::chrono::steady_clock::time_point transfer_start{};
        std::chrono::steady_clock::time_point transfer_end{};
        {
            std::ofstream log(dir / "torv.out");
            std::string text;
            char buffer[4096];
            ssize_t n = 0;
            while ((n = read(lines[0], buffer, sizeof buffer)) > 0) {
                log.write(buffer, n);
                text.append(buffer, static_cast<std::size_t>(n));
                const auto now = std::chrono::steady_clock::now();
                if (transfer_start == decltype(now){} &&
                    text.find("transmitting mobile-data") != std::string::npos) {
                    transfer_start = now;
                }
                if (transfer_end == decltype(now){} && text.find("(100%)") != std::string::npos) {
                    transfer_end = now;
                }
                if (text.size() > 512) {
                    text.erase(0, text.size() - 64);  // enough to hold a line cut in two
                }
            }
        }
        close(lines[0]);
        int status = 0;
        rusage usage{};
        wait4(torv, &status, 0, &usage);
        const double wall_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kill(phonesim, SIGTERM);
        waitpid(phonesim, nullptr, 0);
        close(out[0]);

        const std::string compare = std::string(XBITOOL_PATH) + " compare " +
                                    (dir / "UPDATE.XBI").string() + " " +
                                    (dir / "flash.bin").string() + " >/dev/null";
        const bool complete =
            WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::system(compare.c_str()) == 0;
        const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        state.counters["wall_s"] = wall_s;
        state.counters["cpu_s"] = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        state.counters["user_s"] = seconds(usage.ru_utime);
        state.counters["system_s"] = seconds(usage.ru_stime);
        state.counters["limit_s"] = kLineLimitS;
        state.counters["limit_pct"] = 100.0 * kLineLimitS / wall_s;
        const double transfer_s =
            std::chrono::duration<double>(transfer_end - transfer_start).count();
        state.counters["transfer_s"] = transfer_s;
        state.counters["transfer_pct"] = transfer_s > 0 ? 100.0 * kLineLimitS / transfer_s : 0;
        fs::remove_all(dir);
        if (!complete) {
            state.SkipWithError("the update did not put the image into the flash");
        }
    }
}

BENCHMARK(BM_RealTimeUpdate512K)
    ->ArgName("rfc2217")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
