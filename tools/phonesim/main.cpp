// phonesim: the simulated phone on a pty, in real time, for running torv against it by hand.
//
//   phonesim [--quiet] [--restart=SECONDS] [OPTION...]
//
// The options are those of TORV_COMn=sim:... ("family=1", "flash=0x0001:0x225B", "file=x.txt"),
// given as separate arguments or comma-separated. phonesim prints the pty's name; point torv at
// it with TORV_COM1=/dev/pts/N.

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "pty_port.h"
#include "sim/phone.h"
#include "sim/scenario.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int /*signal*/) {
    g_stop = 1;
}

constexpr const char* kUsage =
    "usage: phonesim [--quiet] [--restart=SECONDS] [OPTION...]\n"
    "Runs the simulated phone on a new pty and prints the pty's name.\n"
    "OPTIONs are the sim: options of TORV_COMn (family=1, flash=0x0001:0x225B,\n"
    "file=phone.txt, ...; see src/sim/README.md). A pty has no modem lines: the phone is\n"
    "switched on at once (running=yes: it runs its software on the service bus), and after\n"
    "SECONDS quiet seconds (default 5, 0: never) past its boot ROM it is switched off and\n"
    "on again for the next run.\n";

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false;
    uint64_t restart_s = 5;
    std::string options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--quiet") {
            quiet = true;
        } else if (arg.starts_with("--restart=")) {
            char* end = nullptr;
            restart_s = std::strtoull(arg.c_str() + 10, &end, 10);
            if (end == arg.c_str() + 10 || *end != '\0') {
                std::fprintf(stderr, "phonesim: bad value in '%s'\n%s", arg.c_str(), kUsage);
                return 2;
            }
        } else if (arg.starts_with("--")) {
            std::fprintf(stderr, "phonesim: unknown switch '%s'\n%s", arg.c_str(), kUsage);
            return 2;
        } else {
            options += (options.empty() ? "" : ",") + arg;
        }
    }

    sim::Scenario scenario;
    std::string error;
    if (!sim::apply_options(options, scenario, error) || !sim::validate(scenario, error)) {
        std::fprintf(stderr, "phonesim: %s\n", error.c_str());
        return 2;
    }
    auto port = phonesim::PtyPort::open(error);
    if (!port) {
        std::fprintf(stderr, "phonesim: %s\n", error.c_str());
        return 1;
    }
    sim::SimPhone phone(scenario, *port);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::printf("phonesim: boot family %d phone on %s\n", scenario.family,
                port->slave_name().c_str());
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    std::size_t shown = 0;
    while (!g_stop) {
        pollfd pfd{port->fd(), POLLIN, 0};
        poll(&pfd, 1, 1);  // at most a millisecond between two looks at the phone's clocks
        const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count());
        phone.run(now);
        const auto& events = phone.record().events();
        for (; shown < events.size(); ++shown) {
            if (!quiet) {
                std::printf("%s\n", sim::SessionRecord::line(events[shown]).c_str());
            }
        }
        std::fflush(stdout);
        const sim::Stage stage = phone.stage();
        if (restart_s != 0 && stage != sim::Stage::Off && stage != sim::Stage::BootRom &&
            !phone.at_start() && !phone.busy() &&
            now - phone.last_activity_ns() > restart_s * 1'000'000'000) {
            phone.power_cycle();
        }
    }
    std::printf("phonesim: ends in stage '%s', %u records programmed\n",
                sim::stage_name(phone.stage()), phone.update_log().records_programmed);
    return 0;
}
