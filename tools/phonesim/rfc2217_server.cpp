#include "rfc2217_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace phonesim {

namespace t = platform::telnet;
using platform::LineConfig;

namespace {

constexpr uint8_t kCr = 0x0D;
// The client's output the server takes before it stops reading the connection: the rest waits
// in the socket, and TCP holds the client back.
constexpr std::size_t kMaxToLine = 4096;

// Gives the peer's address and port for the console notices. An address of any other family comes
// out as "? port 0".
std::string peer_name(const sockaddr_storage& a) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        port = ntohs(in.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        port = ntohs(in6.sin6_port);
    }
    return std::string(host) + " port " + std::to_string(port);
}

}  // namespace

// Tries the address as IPv4, then as IPv6, and that choice also sets the socket's family. The line
// is held by reference, so it must outlive the server.
std::unique_ptr<Rfc2217Server> Rfc2217Server::listen(const std::string& address, uint16_t port,
                                                     platform::SerialLine& line,
                                                     std::string& error) {
    sockaddr_storage a{};
    socklen_t len = 0;
    // Both references view the same storage, so bind and getsockname below work on whichever form
    // was filled in.
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        len = sizeof in;
    } else if (inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        len = sizeof in6;
    } else {
        error = "'" + address + "' is not a numeric IPv4 or IPv6 address";
        return nullptr;
    }
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return nullptr;
    }
    // SO_REUSEADDR lets a restarted server bind the same port while connections of the last run
    // are still in TIME_WAIT.
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // getsockname comes after bind because it writes the bound address back into a: when port 0
    // was asked for, the port field then holds the one the kernel chose, say 40123.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
                std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    const uint16_t bound = ntohs(a.ss_family == AF_INET ? in.sin_port : in6.sin6_port);
    return std::unique_ptr<Rfc2217Server>(new Rfc2217Server(fd, bound, line));
}

Rfc2217Server::~Rfc2217Server() {
    if (m_client >= 0) {
        ::close(m_client);
    }
    ::close(m_listener);
}

std::vector<int> Rfc2217Server::descriptors() const {
    std::vector<int> fds{m_listener};
    if (m_client >= 0) {
        fds.push_back(m_client);
    }
    return fds;
}

std::vector<std::string> Rfc2217Server::take_notices() {
    std::vector<std::string> notices;
    notices.swap(m_notices);
    return notices;
}

void Rfc2217Server::run() {
    accept_client();
    if (m_client >= 0) {
        read_client();
    }
    run_line();
}

void Rfc2217Server::run_line() {
    if (m_client < 0) {
        return;
    }
    while (!m_to_line.empty() && m_line.tx_idle()) {
        m_line.transmit(m_to_line.front());
        m_to_line.pop_front();
    }
    while (const auto byte = m_line.receive_frame()) {
        // RFC 2217 has no way to mark a single byte's parity or framing error: the value goes.
        t::append_data(m_out, byte->value);
        if (byte->value == kCr && m_options.local(t::kBinary) != t::Options::State::Yes) {
            m_out.push_back(0);
        }
    }
    notify_modem_state(false);
    write_client();
}

void Rfc2217Server::accept_client() {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&from), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The listener is non-blocking: with nobody waiting, accept4 fails at once and the turn goes
    // on.
    if (fd < 0) {
        return;
    }
    // The old client goes first: drop_client closes m_client and lowers DTR and RTS, so the new
    // descriptor may be stored only afterwards.
    if (m_client >= 0) {
        drop_client("a new client takes the port over");
    }
    m_client = fd;
    // Without TCP_NODELAY a small write could be held back until earlier data is acknowledged,
    // which would delay short serial exchanges.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A half-received command or a pending CR of the last client would otherwise spoil the first
    // bytes of this one.
    m_decoder = {};
    m_options = {};
    m_rfc2217 = false;
    m_cr_seen = false;
    m_hold_output = false;
    m_modem_mask = 0xFF;
    m_last_modem.reset();
    m_to_line.clear();
    m_out.clear();
    for (const uint8_t option : {t::kBinary, t::kSuppressGoAhead}) {
        m_options.allow_local(option);
        m_options.allow_remote(option);
        m_options.request_local(option, m_out);
        m_options.request_remote(option, m_out);
    }
    // The COM port option is allowed but not requested: it is the client that has to offer it, and
    // negotiation reacts when it does.
    m_options.allow_remote(t::kComPortOption);
    m_notices.push_back("client " + peer_name(from) + " connected");
    write_client();
}

// Needs a connected client. Setting m_client to -1 is what ends the loops in read_client and
// write_client and makes run return early.
void Rfc2217Server::drop_client(const std::string& why) {
    ::close(m_client);
    m_client = -1;
    m_notices.push_back("client gone: " + why);
    // A port that closes drops its outputs.
    if (m_dtr) {
        m_line.set_dtr(false);
        m_dtr = false;
    }
    if (m_rts) {
        m_line.set_rts(false);
        m_rts = false;
    }
}

void Rfc2217Server::read_client() {
    std::array<uint8_t, 4096> buffer{};
    // The limit is checked before each read, not within one: with 4095 bytes queued, another read
    // of up to 4096 is still made, so the queue can pass kMaxToLine by nearly a buffer.
    while (m_client >= 0 && m_to_line.size() < kMaxToLine) {
        const ssize_t n = ::recv(m_client, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            m_decoder.feed(std::span(buffer.data(), static_cast<std::size_t>(n)), *this);
            continue;
        }
        // Zero means that the client closed its side; a negative result is an error only if it is
        // neither an interrupted call nor an empty socket.
        if (n == 0) {
            drop_client("it closed the connection");
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            drop_client(std::strerror(errno));
        }
        break;
    }
}

// Sends from the front of m_out until it is empty or the socket is full. What is left waits for
// the next turn; while the client has suspended output, nothing is sent.
void Rfc2217Server::write_client() {
    std::size_t sent = 0;
    while (m_client >= 0 && !m_hold_output && sent < m_out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would end the process.
        const ssize_t n =
            ::send(m_client, m_out.data() + sent, m_out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                drop_client(std::strerror(errno));
                // Returning here matters: sent may already be above zero, and the erase below
                // would run past the end of the emptied buffer.
                m_out.clear();
                return;
            }
            break;
        }
    }
    m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(sent));
}

// Reports the modem inputs with delta bits against the last state seen. With always false it stays
// silent when nothing changed; with always true it answers even if the value is zero. Before the
// client has negotiated the COM port option it does nothing.
void Rfc2217Server::notify_modem_state(bool always) {
    if (!m_rfc2217) {
        return;
    }
    const platform::ModemInputs in = m_line.modem_inputs();
    const uint8_t state =
        static_cast<uint8_t>((in.dcd ? t::kModemCd : 0) | (in.ri ? t::kModemRi : 0) |
                             (in.dsr ? t::kModemDsr : 0) | (in.cts ? t::kModemCts : 0));
    // Before the first report m_last_modem is empty, which equals no state, so that report is not
    // skipped; inputs that are on then count as changed from zero.
    const uint8_t last = m_last_modem.value_or(0);
    if (!always && m_last_modem == state) {
        return;
    }
    // XOR marks the inputs that differ. If CTS was on and is now off, the value has the CTS delta
    // bit set and the CTS bit clear.
    const uint8_t changed = state ^ last;
    uint8_t value = state;
    if ((changed & t::kModemCd) != 0) {
        value |= t::kModemDeltaCd;
    }
    if ((changed & t::kModemDsr) != 0) {
        value |= t::kModemDeltaDsr;
    }
    if ((changed & t::kModemCts) != 0) {
        value |= t::kModemDeltaCts;
    }
    // Ring is marked only on its falling edge, unlike the other three, which are marked on both.
    if ((last & t::kModemRi) != 0 && (state & t::kModemRi) == 0) {
        value |= t::kModemTrailingRi;
    }
    // The state is stored before the mask is applied, so a change the client masked out is used up
    // and does not surface later when the mask is widened.
    m_last_modem = state;
    value &= m_modem_mask;
    if (value != 0 || always) {
        answer(t::ComPort::NotifyModemstate, value);
    }
}

// RFC 2217 numbers the server's replies apart from the client's commands by a fixed offset:
// command 1 is answered as 101.
void Rfc2217Server::answer(t::ComPort command, std::span<const uint8_t> value) {
    t::append_com_port(
        m_out, static_cast<uint8_t>(static_cast<uint8_t>(command) + t::kServerOffset), value);
}

void Rfc2217Server::answer(t::ComPort command, uint8_t value) {
    answer(command, std::span(&value, 1));
}

// The result can be ignored because the callers answer with what m_line.config() holds afterwards,
// which tells the client whether its setting was taken.
void Rfc2217Server::configure(const LineConfig& config) {
    (void)m_line.configure(config);  // a setting the line refuses leaves the previous one
}

// Removes the NUL that pads a CR outside binary mode: 0D 00 41 reaches the line as 0D 41, while 0D
// 0A passes whole. The CR is remembered in a member, so the pair may be split between two reads.
void Rfc2217Server::data(uint8_t byte) {
    if (m_options.remote(t::kBinary) != t::Options::State::Yes) {
        const bool after_cr = m_cr_seen;
        m_cr_seen = byte == kCr;
        if (after_cr && byte == 0) {
            return;  // NVT: CR NUL is a CR alone
        }
    }
    m_to_line.push_back(byte);
}

void Rfc2217Server::negotiation(uint8_t verb, uint8_t option) {
    m_options.receive(verb, option, m_out);
    // Checked after m_options has handled the message, and only until m_rfc2217 is set, so a
    // repeated offer does not send the state again.
    if (option == t::kComPortOption && !m_rfc2217 &&
        m_options.remote(option) == t::Options::State::Yes) {
        m_rfc2217 = true;
        notify_modem_state(true);  // the client learns the inputs as they are now
    }
}

void Rfc2217Server::set_control(uint8_t value) {
    switch (value) {
        case t::kControlAskFlow:
        case t::kControlNoFlow:
        case t::kControlXonXoff:
        case t::kControlHardwareFlow:
            answer(t::ComPort::SetControl, t::kControlNoFlow);  // the only kind this port has
            break;
        case t::kControlAskBreak:
        case t::kControlBreakOn:
        case t::kControlBreakOff:
            answer(t::ComPort::SetControl, t::kControlBreakOff);  // no break on this line
            break;
        case t::kControlDtrOn:
        case t::kControlDtrOff:
            // The flag is kept as well as passed on: it answers the query below and tells
            // drop_client whether there is an output to lower. RTS works the same way.
            m_dtr = value == t::kControlDtrOn;
            m_line.set_dtr(m_dtr);
            [[fallthrough]];
        case t::kControlAskDtr:
            answer(t::ComPort::SetControl, m_dtr ? t::kControlDtrOn : t::kControlDtrOff);
            break;
        case t::kControlRtsOn:
        case t::kControlRtsOff:
            m_rts = value == t::kControlRtsOn;
            m_line.set_rts(m_rts);
            [[fallthrough]];
        case t::kControlAskRts:
            answer(t::ComPort::SetControl, m_rts ? t::kControlRtsOn : t::kControlRtsOff);
            break;
        case t::kControlAskInboundFlow:
        case t::kControlNoInboundFlow:
            answer(t::ComPort::SetControl, t::kControlNoInboundFlow);
            break;
        default:
            answer(t::ComPort::SetControl, t::kControlNoInboundFlow);  // other inbound kinds
            break;
    }
    // A change of the outputs may change the inputs (a trace cable loops RTS to CTS): the
    // client hears of it right after the answer.
    notify_modem_state(false);
}

void Rfc2217Server::subnegotiation(std::span<const uint8_t> bytes) {
    // The first byte is the option and the second the command. The range check comes before the
    // cast, so that a number beyond the known commands is ignored without an answer.
    if (bytes.size() < 2 || bytes[0] != t::kComPortOption || bytes[1] >= t::kComPortCommands) {
        return;
    }
    const auto command = static_cast<t::ComPort>(bytes[1]);
    const auto value = bytes.subspan(2);
    // Starting from the line's present settings lets each command change one field and leave the
    // others as they are.
    LineConfig config = m_line.config();
    switch (command) {
        case t::ComPort::Signature:
            if (value.empty()) {
                answer(command, std::span(reinterpret_cast<const uint8_t*>(kSignature.data()),
                                          kSignature.size()));
            }
            break;
        case t::ComPort::SetBaudrate: {
            const auto baud = t::baud_of(value);
            // A value that does not decode gets no answer. A rate of 0 is a query: nothing is set
            // and the present rate is returned. If the line is at 9600 and refuses 115200, the
            // answer is 9600.
            if (!baud) {
                break;
            }
            if (*baud != 0) {
                config.baud = *baud;
                configure(config);
            }
            answer(command, t::baud_value(m_line.config().baud));
            break;
        }
        case t::ComPort::SetDatasize:
            // A size of 0 is a query. Unlike the rate, a value of the wrong length is also
            // answered with the present setting; parity and stop bits follow the same pattern.
            if (value.size() == 1 && value[0] != 0) {
                config.data_bits = value[0];
                configure(config);
            }
            answer(command, m_line.config().data_bits);
            break;
        case t::ComPort::SetParity:
            if (value.size() == 1 && value[0] != 0) {
                // An unknown parity code changes nothing, and the answer shows the parity still in
                // force.
                if (const auto parity = t::parity_of(value[0])) {
                    config.parity = *parity;
                    configure(config);
                }
            }
            answer(command, t::parity_code(m_line.config().parity));
            break;
        case t::ComPort::SetStopsize:
            // One and a half stop bits (3) is not a setting this line has.
            if (value.size() == 1 && (value[0] == t::kStopOne || value[0] == t::kStopTwo)) {
                config.stop_bits = value[0];
                configure(config);
            }
            answer(command, m_line.config().stop_bits == 2 ? t::kStopTwo : t::kStopOne);
            break;
        case t::ComPort::SetControl:
            if (value.size() == 1) {
                set_control(value[0]);
            }
            break;
        case t::ComPort::NotifyLinestate:
            answer(command, uint8_t{0});
            break;
        case t::ComPort::NotifyModemstate:
            notify_modem_state(true);
            break;
        case t::ComPort::FlowcontrolSuspend:
            // Bytes from the line still gather in m_out while output is held, and write_client
            // sends them after the resume.
            m_hold_output = true;
            break;
        case t::ComPort::FlowcontrolResume:
            m_hold_output = false;
            break;
        case t::ComPort::SetLinestateMask:
            if (value.size() == 1) {
                // The mask is confirmed but not stored: the line state is sent only on request,
                // and then as zero.
                answer(command, value[0]);
            }
            break;
        case t::ComPort::SetModemstateMask:
            if (value.size() == 1) {
                // Takes effect from the next notification on, including one the client asks for.
                m_modem_mask = value[0];
                answer(command, value[0]);
            }
            break;
        case t::ComPort::PurgeData:
            if (value.size() != 1) {
                break;
            }
            // The receive buffer holds what the line received and the client has not read yet
            // (what is still on its way over the line arrives after the purge, as on a real
            // port); the transmit buffer holds what the client sent and the line has not sent.
            if (value[0] == t::kPurgeReceive || value[0] == t::kPurgeBoth) {
                // Reading until the line has nothing more is what empties its receive side; the
                // bytes are discarded.
                while (m_line.receive_frame()) {
                }
            }
            if (value[0] == t::kPurgeTransmit || value[0] == t::kPurgeBoth) {
                m_to_line.clear();
            }
            answer(command, value[0]);
            break;
    }
}

}  // namespace phonesim
