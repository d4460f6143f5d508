// phonesim: the simulated phone in real time, for running torv against it by hand: on a pty, or
// served as an RFC 2217 network serial port.
//
//   phonesim [--quiet] [--restart=SECONDS] [--rfc2217=[ADDRESS:]PORT] [OPTION...]
//
// The options are those of TORV_COMn=sim:... ("family=1", "flash=0x0001:0x225B", "file=x.txt"),
// given as separate arguments or comma-separated. phonesim prints where the phone is; point torv
// at it with TORV_COM1=/dev/pts/N or TORV_COM1=rfc2217://127.0.0.1:PORT.

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "platform/host/sim_host.h"
#include "pty_port.h"
#include "rfc2217_server.h"
#include "sim/make_sim_phone.h"
#include "sim/phone.h"
#include "sim/scenario.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

// The longest quiet time before the phone is switched off and on again: a day.
constexpr uint64_t kMaxRestartSeconds = 86400;
// The longest wait between two looks at the phone.
constexpr uint64_t kLongestWaitNs = 1'000'000;
// The network server's clock step when the phone names no moment to come: a tenth of a
// character at 115200 baud.
constexpr uint64_t kShortestStepNs = 10'000;

void on_signal(int /*signal*/) {
    g_stop = 1;
}

constexpr const char* kUsage =
    "usage: phonesim [--quiet] [--restart=SECONDS] [--rfc2217=[ADDRESS:]PORT] [OPTION...]\n"
    "Runs the simulated phone on a new pty and prints the pty's name, or with --rfc2217\n"
    "serves it as an RFC 2217 network serial port on PORT (0: a free one) of ADDRESS\n"
    "(default 127.0.0.1; 0.0.0.0 or :: for every interface) and prints its rfc2217:// address.\n"
    "OPTIONs are the sim: options of TORV_COMn (family=1, flash=0x0001:0x225B,\n"
    "file=phone.txt, ...; see /usr/share/doc/torv/simulated-phone.md, src/sim/README.md\n"
    "in its sources). A pty has no modem lines: the phone is\n"
    "switched on at once (running=yes: it runs its software on the service bus), and after\n"
    "SECONDS quiet seconds (default 5, 0: never) past its boot ROM it is switched off and\n"
    "on again for the next run. Over RFC 2217 the PC's DTR, RTS, rate and framing reach the\n"
    "phone: its ignition, cable and line work as on a real one.\n"
    "\n"
    "  --quiet        print only where the phone is and how it ended, not its events\n"
    "  -h, --help     show this text\n"
    "  -V, --version  show the version\n"
    "\n"
    "Exit status: 0 ended by SIGINT or SIGTERM, 1 no pty or port to serve on, 2 wrong usage\n"
    "or a scenario option it does not take.\n";

const tool::Tool kTool{"phonesim", kUsage, ""};

uint64_t elapsed_ns(const std::chrono::steady_clock::time_point& start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
}

// Prints what the phone did since the last call.
void show_events(const sim::SimPhone& phone, uint64_t& shown, bool quiet) {
    const sim::SessionRecord& record = phone.record();
    for (; shown < record.total(); ++shown) {
        const sim::Event* event = record.numbered(shown);
        if (!quiet && event != nullptr) {
            std::printf("%s\n", sim::SessionRecord::line(*event).c_str());
        }
    }
    std::fflush(stdout);
}

void show_end(const sim::SimPhone& phone) {
    std::printf("phonesim: ends in stage '%s', %u records programmed\n",
                sim::stage_name(phone.stage()), phone.update_log().records_programmed);
}

// "[ADDRESS:]PORT" of --rfc2217: false when it is not that.
bool parse_listen(const std::string& text, std::string& address, uint16_t& port) {
    std::string number = text;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
            address = address.substr(1, address.size() - 2);
        }
        number = text.substr(colon + 1);
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || value > 65535 || address.empty()) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// The phone on its own simulated cable, whose PC end is served over the network: the cable runs
// on a clock that follows real time.
int serve_rfc2217(const sim::Scenario& scenario, const std::string& address, uint16_t port,
                  bool quiet) {
    platform::SimHost clock;
    sim::SimPhoneRig rig(scenario, clock);
    std::string error;
    auto server = phonesim::Rfc2217Server::listen(address, port, rig.pc_end(), error);
    if (!server) {
        tool::fail(1, error);
    }
    clock.add_peer(rig.peer());
    const bool v6 = address.find(':') != std::string::npos;
    std::printf("phonesim: boot family %d phone on rfc2217://%s%s%s:%u\n", scenario.family,
                v6 ? "[" : "", address.c_str(), v6 ? "]" : "", server->port());
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    uint64_t shown = 0;
    // The next moment the phone or its cable names (a byte arriving at either end, a transmitter
    // free, an answer due), on the cable's clock.
    auto next_moment = [&rig, &clock] {
        return std::min(rig.phone().next_event_ns(clock.now_ns()),
                        rig.pc_end().next_change_ns(clock.now_ns()));
    };
    bool readable = true;
    while (!g_stop) {
        // The cable's clock follows real time from moment to moment, so that the client's bytes
        // go into the line as its transmitter frees and the phone's answers leave when they are
        // due, not at the next look.
        const uint64_t now = elapsed_ns(start);
        while (clock.now_ns() < now) {
            const uint64_t next = next_moment();
            const uint64_t to = next > clock.now_ns() ? next : clock.now_ns() + kShortestStepNs;
            clock.advance(std::min(now, to) - clock.now_ns());
            server->run_line();
        }
        if (readable) {
            server->run();  // a new client, or what the client sent: into the line from now
        }
        for (const std::string& notice : server->take_notices()) {
            std::printf("phonesim: %s\n", notice.c_str());
        }
        show_events(rig.phone(), shown, quiet);
        // Until that moment, the client's next bytes, or a millisecond at most.
        const uint64_t next = next_moment();
        const uint64_t later = elapsed_ns(start);
        const uint64_t wait = next <= later ? 0 : std::min(next - later, kLongestWaitNs);
        std::vector<pollfd> fds;
        for (const int fd : server->descriptors()) {
            fds.push_back({fd, POLLIN, 0});
        }
        const timespec timeout{0, static_cast<long>(wait)};
        readable = ppoll(fds.data(), fds.size(), &timeout, nullptr) != 0;
    }
    show_end(rig.phone());
    return 0;
}

int simulate(const std::vector<std::string>& args) {
    static constexpr tool::Option kOptions[] = {
        {"quiet"}, {"restart", 0, tool::kValue}, {"rfc2217", 0, tool::kValue}};
    const tool::Arguments a = tool::parse(args, kOptions);
    const bool quiet = a.has("quiet");
    uint64_t restart_s = 5;
    if (const auto value = a.value("restart")) {
        restart_s = tool::number_value("--restart", *value, kMaxRestartSeconds);
    }
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    const auto listen = a.value("rfc2217");
    if (listen && !parse_listen(*listen, address, port)) {
        tool::usage_error("--rfc2217: '" + *listen + "' is not [ADDRESS:]PORT");
    }
    std::string options;
    for (const std::string& operand : a.operands) {
        options += (options.empty() ? "" : ",") + operand;
    }

    sim::Scenario scenario;
    std::string error;
    if (!sim::apply_options(options, scenario, error) || !sim::validate(scenario, error)) {
        tool::usage_error(error);
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (listen) {
        return serve_rfc2217(scenario, address, port, quiet);
    }

    auto pty = phonesim::PtyPort::open(error);
    if (!pty) {
        tool::fail(1, error);
    }
    sim::SimPhone phone(scenario, *pty);
    std::printf("phonesim: boot family %d phone on %s\n", scenario.family,
                pty->slave_name().c_str());
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    uint64_t shown = 0;
    while (!g_stop) {
        const uint64_t now = elapsed_ns(start);
        phone.run(now);
        show_events(phone, shown, quiet);
        const sim::Stage stage = phone.stage();
        const bool idle =
            phone.powerless() || (stage != sim::Stage::Off && stage != sim::Stage::BootRom &&
                                  !phone.at_start() && !phone.busy());
        if (restart_s != 0 && idle && now - phone.last_activity_ns() > restart_s * 1'000'000'000) {
            phone.power_cycle();
        }
        // Until the phone's next moment (an answer due, a timer), a byte from the PC, or a
        // millisecond at most: the PC may change its side's rate, which nothing announces.
        const uint64_t next = phone.next_event_ns(now);
        const uint64_t later = elapsed_ns(start);
        const uint64_t wait = next <= later ? 0 : std::min(next - later, kLongestWaitNs);
        pollfd pfd{pty->fd(), static_cast<short>(POLLIN | (pty->holds_output() ? POLLOUT : 0)), 0};
        const timespec timeout{static_cast<time_t>(wait / 1'000'000'000),
                               static_cast<long>(wait % 1'000'000'000)};
        ppoll(&pfd, 1, &timeout, nullptr);
    }
    show_end(phone);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tool::run(kTool, argc, argv, simulate);
}
