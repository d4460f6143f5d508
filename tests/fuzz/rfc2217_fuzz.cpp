// What an RFC 2217 server sends, as the network serial port receives it: any bytes, with the
// Telnet negotiation, the subnegotiations and the IAC sequences cut anywhere, over a socket pair.
// Every outcome is a line that opened and answers, sets or refuses settings and delivers what it
// received, or a refusal at open; none may read or write out of bounds, grow without end or hang
// (every wait of the line is given no time at all).
//
// Input: byte 0 splits the rest into what the server says before the line has agreed on its
// options and what it says once the PC uses the port.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/host/rfc2217_line.h"

namespace {

void say(int fd, std::span<const uint8_t> bytes) {
    if (!bytes.empty()) {
        (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

// Reads what the line wrote, so that its writes never back up.
void drain(int fd) {
    uint8_t buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const uint8_t> rest(data + 1, size - 1);
    const std::size_t split = rest.empty() ? 0 : data[0] % (rest.size() + 1);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return 0;
    }
    say(fds[0], rest.first(split));
    const platform::Rfc2217Timeouts no_time{0, 0, 0, 0, 0};
    std::string error;
    auto line = platform::Rfc2217Line::attach(fds[1], "fuzz", error, no_time);
    if (line) {
        say(fds[0], rest.subspan(split));
        (void)line->configure({115200, 8, platform::Parity::None, 1});
        (void)line->configure({28800, 8, platform::Parity::Even, 1});
        line->set_dtr(true);
        line->set_rts(true);
        (void)line->modem_inputs();
        for (const uint8_t b : {0xFF, 0x0D, 0x00, 0x42}) {
            line->transmit(b);
        }
        (void)line->tx_idle();
        line->flush_output();
        drain(fds[0]);
        for (int i = 0; i < 4096 && line->receive(); ++i) {
        }
        line->discard_input();
        (void)line->modem_inputs();
        drain(fds[0]);
    }
    line.reset();
    ::close(fds[0]);
    return 0;
}
