#pragma once

// RFC 2217 servers this project did not write, started by the test over a pty it holds the other
// side of: pyserial's port manager (Debian python3-serial, through a small script) and ser2net
// (Debian ser2net). Each listens on a loopback port chosen free at run time.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.h"

#ifndef TORV_PYTHON3
#define TORV_PYTHON3 "/usr/bin/python3"
#endif
#ifndef TORV_SER2NET
#define TORV_SER2NET "/usr/sbin/ser2net"
#endif

namespace torv::test {

enum class ServerKind { Pyserial, Ser2net };

inline const char* server_name(ServerKind kind) {
    return kind == ServerKind::Pyserial ? "pyserial" : "ser2net";
}

// A loopback TCP port that nothing listens on right now.
inline int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// Whether something accepts connections on the loopback port.
inline bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// One server on one pty. `url` is empty when it did not come up; `why` then says what it said.
class RealServer {
public:
    // How ser2net's accepter speaks: RFC 2217, plain Telnet (no COM-PORT-OPTION), raw TCP.
    enum class Ser2netMode { Rfc2217, Telnet, Raw };

    static std::unique_ptr<RealServer> pyserial(const std::string& device, bool trace_cable) {
        auto s = std::unique_ptr<RealServer>(new RealServer);
        std::vector<std::string> argv{TORV_PYTHON3, TORV_PYSERIAL_SERVER, device};
        if (trace_cable) {
            argv.emplace_back("--trace-cable");
        }
        s->m_process = std::make_unique<ChildProcess>(argv);
        const auto line = s->m_process->wait_for_line("listening on ", 10000);
        if (!line) {
            s->m_why = s->m_process->skipped() + s->m_process->rest(100);
            return s;
        }
        s->m_port = std::stoi(line->substr(line->find("listening on ") + 13));
        s->m_url = "rfc2217://127.0.0.1:" + std::to_string(s->m_port);
        return s;
    }

    static std::unique_ptr<RealServer> ser2net(const std::string& device,
                                               Ser2netMode mode = Ser2netMode::Rfc2217) {
        auto s = std::unique_ptr<RealServer>(new RealServer);
        s->m_port = free_tcp_port();
        char name[] = "/tmp/torv_ser2net_XXXXXX.yaml";  // the name tells ser2net its format
        const int fd = ::mkstemps(name, 5);
        if (fd < 0) {
            return s;
        }
        ::close(fd);
        s->m_config = name;
        const char* accepter = mode == Ser2netMode::Rfc2217  ? "telnet(rfc2217),tcp"
                               : mode == Ser2netMode::Telnet ? "telnet,tcp"
                                                             : "tcp";
        std::ofstream(s->m_config)
            << "connection: &torv\n"
            << "  accepter: " << accepter << ",127.0.0.1," << s->m_port << "\n"
            << "  connector: serialdev," << device << ",115200n81,local\n"
            << "  options:\n"
            << "    kickolduser: true\n";
        s->m_process = std::make_unique<ChildProcess>(
            std::vector<std::string>{TORV_SER2NET, "-n", "-u", "-c", s->m_config});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!accepts(s->m_port)) {
            if (std::chrono::steady_clock::now() > until || s->m_process->wait(0)) {
                s->m_why = s->m_process->rest(100);
                return s;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // ser2net takes the probe above for a client; let it see that one go before the real one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s->m_url = "rfc2217://127.0.0.1:" + std::to_string(s->m_port);
        return s;
    }

    static std::unique_ptr<RealServer> start(ServerKind kind, const std::string& device) {
        return kind == ServerKind::Pyserial ? pyserial(device, false) : ser2net(device);
    }

    ~RealServer() {
        m_process.reset();
        if (!m_config.empty()) {
            std::remove(m_config.c_str());
        }
    }
    RealServer(const RealServer&) = delete;
    RealServer& operator=(const RealServer&) = delete;

    [[nodiscard]] const std::string& url() const { return m_url; }
    [[nodiscard]] const std::string& why() const { return m_why; }
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] ChildProcess& process() { return *m_process; }
    // Ends the server (the connection drops).
    void stop() { (void)m_process->stop(); }

private:
    RealServer() = default;

    std::unique_ptr<ChildProcess> m_process;
    std::string m_url;
    std::string m_why;
    std::string m_config;
    int m_port = 0;
};

}  // namespace torv::test
