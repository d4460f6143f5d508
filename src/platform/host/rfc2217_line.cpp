#include "platform/host/rfc2217_line.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/host/line_io.h"
#include "platform/host/socket_io.h"

namespace platform {

namespace t = telnet;
namespace so = sockets;

namespace {

constexpr uint64_t kNsPerMs = 1'000'000;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kModemInputs = 0xF0;  // the line states; the rest are deltas
// Everything the server can tell about the modem inputs, line states and their changes.
constexpr uint8_t kModemStateMask = 0xFF;
constexpr std::string_view kSignature = "torv";

uint8_t code_of(t::ComPort command) {
    return static_cast<uint8_t>(command);
}

std::string seconds_text(uint64_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Connects a non-blocking socket within `deadline_ns`; 0, or the error that says why not.
int connect_within(int fd, const addrinfo& ai, uint64_t deadline_ns) {
    if (so::connect_to(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
        return 0;
    }
    if (const int e = so::last_error(); !so::in_progress(e)) {
        return e;
    }
    for (;;) {
        const uint64_t now = steady_ns();
        if (now >= deadline_ns) {
            return so::kTimedOut;
        }
        const int ready = so::poll_one(
            fd, POLLOUT, static_cast<int>((deadline_ns - now + kNsPerMs - 1) / kNsPerMs));
        if (const int e = so::last_error(); ready < 0 && !so::interrupted(e)) {
            return e;
        }
        if (ready > 0) {
            int error = 0;
            if (so::pending_error(fd, error) != 0) {
                return so::last_error();
            }
            return error;
        }
    }
}

}  // namespace

// Hands what the decoder finds to the line.
class Rfc2217Line::Decoding final : public t::Handler {
public:
    explicit Decoding(Rfc2217Line& line) : m_line(line) {}
    void data(uint8_t byte) override { m_line.on_data(byte); }
    void negotiation(uint8_t verb, uint8_t option) override { m_line.on_negotiation(verb, option); }
    void subnegotiation(std::span<const uint8_t> bytes) override {
        m_line.on_subnegotiation(bytes);
    }

    t::Decoder decoder;

private:
    Rfc2217Line& m_line;
};

std::optional<Rfc2217Line::Address> Rfc2217Line::parse_url(std::string_view url,
                                                           std::string& error) {
    if (!url.starts_with(kScheme)) {
        error = "not an rfc2217:// address";
        return std::nullopt;
    }
    std::string_view rest = url.substr(kScheme.size());
    Address address;
    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            error = "an IPv6 address needs its port after the brackets ([::1]:PORT)";
            return std::nullopt;
        }
        address.host = std::string(rest.substr(1, close - 1));
        port = rest.substr(close + 2);
    } else {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            error = "no port number (rfc2217://HOST:PORT)";
            return std::nullopt;
        }
        address.host = std::string(rest.substr(0, colon));
        port = rest.substr(colon + 1);
        if (address.host.find(':') != std::string::npos) {
            error = "an IPv6 address goes in brackets (rfc2217://[::1]:PORT)";
            return std::nullopt;
        }
    }
    if (address.host.empty()) {
        error = "no host name (rfc2217://HOST:PORT)";
        return std::nullopt;
    }
    unsigned long number = 0;
    const bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
        number = std::stoul(std::string(port));
    }
    if (!digits || number == 0 || number > 65535) {
        error = "the port must be a number from 1 to 65535";
        return std::nullopt;
    }
    address.port = std::string(port);
    return address;
}

std::unique_ptr<Rfc2217Line> Rfc2217Line::open(std::string_view url, std::string& error,
                                               const Rfc2217Timeouts& timeouts) {
    const auto address = parse_url(url, error);
    if (!address) {
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (!so::start()) {
        error = "the network cannot be used: " + so::error_text(so::last_error());
        return nullptr;
    }
    const int rc = ::getaddrinfo(address->host.c_str(), address->port.c_str(), &hints, &found);
    if (rc != 0) {
        error =
            "the name " + address->host + " does not resolve (" + so::resolve_error_text(rc) + ")";
        return nullptr;
    }
    const std::string where = address->host + " port " + address->port;
    const uint64_t deadline = steady_ns() + timeouts.connect_ms * kNsPerMs;
    int fd = -1;
    int why = so::kRefused;
    for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = so::open_stream(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            why = so::last_error();
            continue;
        }
        why = connect_within(fd, *ai, deadline);
        if (why != 0) {
            so::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        if (why == so::kRefused) {
            error = "connection refused: no server listens at " + where;
        } else if (why == so::kTimedOut) {
            error = "no answer from " + where + " within " + seconds_text(timeouts.connect_ms);
        } else {
            error = "cannot connect to " + where + ": " + so::error_text(why);
        }
        return nullptr;
    }
    return attach(fd, std::string(url), error, timeouts);
}

std::unique_ptr<Rfc2217Line> Rfc2217Line::attach(int fd, std::string name, std::string& error,
                                                 const Rfc2217Timeouts& timeouts) {
    if (!so::set_nonblocking(fd)) {
        error = "cannot use the connection: " + so::error_text(so::last_error());
        so::close(fd);
        return nullptr;
    }
    // Small writes go at once: the line coalesces them itself and flushes where the PC waits.
    so::no_delay(fd);
    std::unique_ptr<Rfc2217Line> line(new Rfc2217Line(fd, std::move(name), timeouts));
    if (!line->negotiate(error)) {
        return nullptr;
    }
    return line;
}

Rfc2217Line::Rfc2217Line(int fd, std::string name, const Rfc2217Timeouts& timeouts)
    : m_connection(std::make_unique<so::Connection>(fd)),
      m_name(std::move(name)),
      m_timeouts(timeouts),
      m_decoding(std::make_unique<Decoding>(*this)) {}

Rfc2217Line::~Rfc2217Line() {
    if (m_dead) {
        return;
    }
    // What the PC handed over last (an acknowledgement, say) still goes to the server, and the
    // last send has reached the socket.
    const uint64_t deadline = steady_ns() + m_timeouts.close_ms * kNsPerMs;
    m_suspended = false;
    for (;;) {
        const bool more = write_out() && !m_out.empty();
        const uint64_t now = steady_ns();
        if (m_dead || now >= deadline) {
            break;
        }
        m_connection->wait(true, static_cast<int>((deadline - now) / kNsPerMs + 1));
        if (!more) {
            break;
        }
    }
}

int Rfc2217Line::wait_descriptor() const {
    return m_dead ? -1 : m_connection->wait_descriptor();
}

bool Rfc2217Line::negotiate(std::string& error) {
    m_options.allow_local(t::kBinary);
    m_options.allow_local(t::kSuppressGoAhead);
    m_options.allow_local(t::kComPortOption);
    m_options.allow_remote(t::kBinary);
    m_options.allow_remote(t::kSuppressGoAhead);
    m_options.request_local(t::kBinary, m_out);
    m_options.request_remote(t::kBinary, m_out);
    m_options.request_local(t::kSuppressGoAhead, m_out);
    m_options.request_remote(t::kSuppressGoAhead, m_out);
    m_options.request_local(t::kComPortOption, m_out);
    (void)wait_for(m_timeouts.negotiation_ms, [this] {
        return m_options.local(t::kComPortOption) != t::Options::State::WantYes;
    });
    if (m_dead) {
        error = m_lost;
        return false;
    }
    switch (m_options.local(t::kComPortOption)) {
        case t::Options::State::Yes:
            break;
        case t::Options::State::No:
            error = "the server refused COM-PORT-OPTION: it is not an RFC 2217 serial port";
            return false;
        case t::Options::State::WantYes:
            error = "no answer to COM-PORT-OPTION within " +
                    seconds_text(m_timeouts.negotiation_ms) +
                    ": the server is not an RFC 2217 serial port";
            return false;
    }
    const uint8_t mask = kModemStateMask;
    send_com_port(t::ComPort::SetModemstateMask, std::span(&mask, 1));
    (void)write_out();
    m_announce = true;
    return !m_dead;
}

// --- Output ---------------------------------------------------------------------------------

void Rfc2217Line::queue_data(uint8_t byte) {
    t::append_data(m_out, byte);
    // Without BINARY a CR stands for itself only when NUL follows it (RFC 854).
    if (byte == kCr && m_options.local(t::kBinary) != t::Options::State::Yes) {
        m_out.push_back(0);
    }
}

void Rfc2217Line::send_com_port(t::ComPort command, std::span<const uint8_t> value) {
    if (m_out.empty()) {
        m_out_since_ns = steady_ns();
    }
    t::append_com_port(m_out, code_of(command), value);
}

void Rfc2217Line::maybe_flush(uint64_t now) {
    if (m_out.empty()) {
        return;
    }
    if (m_out.size() >= kFlushBytes || now - m_out_since_ns >= kHoldNs ||
        now >= m_pacer.wire_free_ns() + kIdleSlackNs) {
        (void)write_out();
    }
}

bool Rfc2217Line::write_out() {
    if (m_dead) {
        m_out.clear();
        return false;
    }
    // A server that asked us to hold back gets nothing, commands included, until it resumes.
    const uint64_t start = steady_ns();
    std::size_t sent = 0;
    while (!m_suspended && sent < m_out.size()) {
        const long n = m_connection->send_some(m_out.data() + sent, m_out.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int e = so::last_error();
        if (n < 0 && so::interrupted(e)) {
            continue;
        }
        if (n < 0 && so::would_block(e)) {
            break;  // the server reads slower than we write: the rest goes later
        }
        lost(so::closed_by_peer(e) ? std::string("the server closed the connection")
                                   : "writing failed: " + so::error_text(e));
        return false;
    }
    m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(sent));
    if (sent > 0) {
        m_burst.written(steady_ns() - start);
    }
    if (!m_out.empty() && sent > 0) {
        m_out_since_ns = steady_ns();
    }
    return true;
}

void Rfc2217Line::transmit(uint8_t byte) {
    if (m_dead) {
        return;
    }
    const uint64_t now = steady_ns();
    if (m_out.empty()) {
        m_out_since_ns = now;
        m_burst.first_held(now, m_pacer);
    }
    queue_data(byte);
    m_pacer.take(now, m_config.byte_time_ns());
    if (m_burst.due(m_pacer)) {
        (void)write_out();
    } else {
        maybe_flush(now);
    }
}

bool Rfc2217Line::tx_idle() {
    const uint64_t now = steady_ns();
    maybe_flush(now);
    if (m_out.size() > kMaxUnsent) {
        return false;
    }
    return m_pacer.ready(now, m_config.byte_time_ns());
}

bool Rfc2217Line::tx_drained() {
    // Asked at every look at the line's status: what is held goes once every byte has had its
    // line time, not at each look, so that a block's bytes go together.
    const uint64_t now = steady_ns();
    if (m_pacer.drained(now)) {
        flush_output();
    } else {
        maybe_flush(now);
    }
    return m_dead || (m_out.empty() && m_pacer.drained(now));
}

std::optional<uint64_t> Rfc2217Line::tx_wait_ns() {
    if (m_out.size() > kMaxUnsent) {
        return std::nullopt;  // the server holds us back: no telling when it lets go
    }
    return m_pacer.wait_ns(steady_ns(), m_config.byte_time_ns());
}

void Rfc2217Line::flush_output() {
    if (!m_out.empty()) {
        (void)write_out();
    }
}

void Rfc2217Line::send_control(uint8_t value) {
    send_com_port(t::ComPort::SetControl, std::span(&value, 1));
    if (m_controls_answer) {
        ++m_controls_unanswered;
    }
    (void)write_out();  // at once: the length of a pulse is the time between two of these
}

void Rfc2217Line::set_dtr(bool on) {
    if (!m_dead) {
        send_control(on ? t::kControlDtrOn : t::kControlDtrOff);
    }
}

void Rfc2217Line::set_rts(bool on) {
    if (!m_dead) {
        m_rts_changed = true;
        m_notified = false;
        send_control(on ? t::kControlRtsOn : t::kControlRtsOff);
    }
}

// --- Input ----------------------------------------------------------------------------------

bool Rfc2217Line::read_in() {
    bool got = false;
    std::array<uint8_t, 4096> buffer{};
    while (!m_dead) {
        const long n = m_connection->receive_some(buffer.data(), buffer.size());
        const int e = n < 0 ? so::last_error() : 0;
        if (n > 0) {
            got = true;
            m_decoding->decoder.feed(std::span(buffer.data(), static_cast<std::size_t>(n)),
                                     *m_decoding);
            continue;
        }
        if (n == 0) {
            lost("the server closed the connection");
        } else if (so::interrupted(e)) {
            continue;
        } else if (!so::would_block(e)) {
            lost(so::reset_by_peer(e) ? std::string("the server reset the connection")
                                      : "reading failed: " + so::error_text(e));
        }
        break;
    }
    if (m_reply_pending) {
        m_reply_pending = false;
        (void)write_out();
    }
    return got;
}

template <typename Done>
bool Rfc2217Line::wait_for(uint64_t ms, Done done) {
    const uint64_t deadline = steady_ns() + ms * kNsPerMs;
    for (;;) {
        (void)write_out();
        (void)read_in();
        if (done() || m_dead) {
            return done();
        }
        const uint64_t now = steady_ns();
        if (now >= deadline) {
            return false;
        }
        m_connection->wait(false, static_cast<int>((deadline - now + kNsPerMs - 1) / kNsPerMs));
    }
}

std::optional<uint8_t> Rfc2217Line::receive() {
    const uint64_t now = steady_ns();
    maybe_flush(now);
    if (m_rx.empty()) {
        if (m_dead || !m_confirmed || now < m_next_read_ns) {
            return std::nullopt;
        }
        (void)read_in();
        if (m_rx.empty()) {
            m_next_read_ns = now + kIdleReadIntervalNs;
            return std::nullopt;
        }
    }
    const uint8_t byte = m_rx.front();
    m_rx.pop_front();
    return byte;
}

void Rfc2217Line::on_data(uint8_t byte) {
    if (m_options.remote(t::kBinary) != t::Options::State::Yes) {
        // NVT: CR NUL is a CR alone, CR LF stays as it is.
        const bool after_cr = m_cr_seen;
        m_cr_seen = byte == kCr;
        if (after_cr && byte == 0) {
            return;
        }
    }
    if (!m_discarding && m_rx.size() < kMaxReceived) {
        m_rx.push_back(byte);
    }
}

void Rfc2217Line::on_negotiation(uint8_t verb, uint8_t option) {
    const std::size_t before = m_out.size();
    m_options.receive(verb, option, m_out);
    if (m_out.size() != before) {
        m_reply_pending = true;
    }
}

void Rfc2217Line::on_subnegotiation(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != t::kComPortOption || bytes[1] < t::kServerOffset ||
        bytes[1] - t::kServerOffset >= static_cast<int>(t::kComPortCommands)) {
        return;  // another option's, or a command only a client sends
    }
    const auto command = static_cast<t::ComPort>(bytes[1] - t::kServerOffset);
    const auto value = bytes.subspan(2);
    switch (command) {
        case t::ComPort::Signature:
            if (value.empty()) {  // the server asks who we are
                send_com_port(t::ComPort::Signature,
                              std::span(reinterpret_cast<const uint8_t*>(kSignature.data()),
                                        kSignature.size()));
                m_reply_pending = true;
            }
            return;
        case t::ComPort::NotifyModemstate:
            if (!value.empty()) {
                m_modem_state = value[0];
                m_notified = true;
            }
            return;
        case t::ComPort::NotifyLinestate:
            return;  // the line state mask is 0: a server that sends one anyway is ignored
        case t::ComPort::FlowcontrolSuspend:
            m_suspended = true;
            return;
        case t::ComPort::FlowcontrolResume:
            m_suspended = false;
            m_reply_pending = true;  // what was held goes now
            return;
        case t::ComPort::SetControl:
            if (!value.empty() && (value[0] == t::kControlDtrOn || value[0] == t::kControlDtrOff ||
                                   value[0] == t::kControlRtsOn || value[0] == t::kControlRtsOff)) {
                // A notification before the server took the change tells of the old outputs.
                if (m_controls_unanswered > 0 && --m_controls_unanswered == 0) {
                    m_notified = false;
                }
                return;
            }
            break;
        default:
            break;
    }
    Answer& answer = m_answers[static_cast<std::size_t>(command)];
    if (answer.outstanding > 0) {
        --answer.outstanding;
    }
    answer.value.assign(value.begin(), value.end());
    if (command == t::ComPort::PurgeData && answer.outstanding == 0) {
        m_discarding = false;  // what follows left the serial port after the purge
    }
}

ModemInputs Rfc2217Line::modem_inputs() {
    if (!m_dead) {
        if (m_rts_changed) {
            settle_modem_outputs();
        } else {
            const uint64_t now = steady_ns();
            if (now >= m_next_read_ns) {
                if (!read_in()) {
                    m_next_read_ns = now + kIdleReadIntervalNs;
                }
            }
        }
    }
    const uint8_t state = m_modem_state & kModemInputs;
    ModemInputs in;
    in.cts = (state & t::kModemCts) != 0;
    in.dsr = (state & t::kModemDsr) != 0;
    in.ri = (state & t::kModemRi) != 0;
    in.dcd = (state & t::kModemCd) != 0;
    return in;
}

void Rfc2217Line::settle_modem_outputs() {
    m_rts_changed = false;
    if (m_controls_answer && m_controls_unanswered > 0 &&
        !wait_for(m_timeouts.answer_ms, [this] { return m_controls_unanswered == 0; })) {
        // This server does not answer SET-CONTROL; do not wait for it again.
        m_controls_answer = false;
        m_controls_unanswered = 0;
    }
    (void)wait_for(m_timeouts.notify_ms, [this] { return m_notified; });
}

// --- Settings -------------------------------------------------------------------------------

void Rfc2217Line::ask(t::ComPort command, std::span<const uint8_t> value) {
    ++m_answers[static_cast<std::size_t>(command)].outstanding;
    send_com_port(command, value);
}

bool Rfc2217Line::answered(std::initializer_list<t::ComPort> commands) const {
    return std::all_of(commands.begin(), commands.end(), [this](t::ComPort c) {
        return m_answers[static_cast<std::size_t>(c)].outstanding == 0;
    });
}

bool Rfc2217Line::send_settings(const LineConfig& wanted, const std::optional<LineConfig>& from,
                                bool first) {
    const auto rate = t::baud_value(wanted.baud);
    const uint8_t size = wanted.data_bits;
    const uint8_t parity = t::parity_code(wanted.parity);
    const uint8_t stop = wanted.stop_bits == 2 ? t::kStopTwo : t::kStopOne;
    const uint8_t flow = t::kControlNoFlow;
    const bool all = !from;
    if (all || from->baud != wanted.baud) {
        ask(t::ComPort::SetBaudrate, rate);
    }
    if (all || from->data_bits != wanted.data_bits) {
        ask(t::ComPort::SetDatasize, std::span(&size, 1));
    }
    if (all || from->parity != wanted.parity) {
        ask(t::ComPort::SetParity, std::span(&parity, 1));
    }
    if (all || from->stop_bits != wanted.stop_bits) {
        ask(t::ComPort::SetStopsize, std::span(&stop, 1));
    }
    if (first) {
        ask(t::ComPort::SetControl, std::span(&flow, 1));
        // Whatever arrived before the port was ours is not for us.
        ask_purge();
    }
    auto settings_answered = [this] {
        return answered({t::ComPort::SetBaudrate, t::ComPort::SetDatasize, t::ComPort::SetParity,
                         t::ComPort::SetStopsize, t::ComPort::SetControl});
    };
    (void)wait_for(m_timeouts.answer_ms, [&] { return settings_answered() && !m_discarding; });
    end_purge();
    if (!settings_answered()) {
        return false;
    }
    auto answer = [this](t::ComPort c) -> const std::vector<uint8_t>& {
        return m_answers[static_cast<std::size_t>(c)].value;
    };
    if (all || from->baud != wanted.baud) {
        const auto got = t::baud_of(answer(t::ComPort::SetBaudrate));
        if (!got ||
            std::fabs(static_cast<double>(*got) - wanted.baud) / wanted.baud > kRateTolerance) {
            return false;
        }
    }
    auto one = [&](t::ComPort c, uint8_t expected) {
        const auto& a = answer(c);
        return a.size() == 1 && a[0] == expected;
    };
    if ((all || from->data_bits != wanted.data_bits) && !one(t::ComPort::SetDatasize, size)) {
        return false;
    }
    if ((all || from->parity != wanted.parity) && !one(t::ComPort::SetParity, parity)) {
        return false;
    }
    if ((all || from->stop_bits != wanted.stop_bits) && !one(t::ComPort::SetStopsize, stop)) {
        return false;
    }
    return !first || one(t::ComPort::SetControl, flow);
}

bool Rfc2217Line::configure(const LineConfig& config) {
    if (m_dead || config.baud == 0 || config.data_bits < 5 || config.data_bits > 8 ||
        config.stop_bits < 1 || config.stop_bits > 2) {
        return false;
    }
    if (m_confirmed == config) {
        return true;
    }
    if (m_refused == config) {
        return false;  // asked before: the server's answer stands
    }
    const bool first = !m_confirmed;
    // What was sent has its line time at the old rate first.
    if (const uint64_t backlog = m_pacer.backlog_ns(steady_ns(), m_config.byte_time_ns())) {
        flush_output();
        std::this_thread::sleep_for(std::chrono::nanoseconds(backlog));
    }
    if (!send_settings(config, m_confirmed, first)) {
        m_refused = config;
        if (m_confirmed && !m_dead) {
            (void)send_settings(*m_confirmed, config, false);  // what the server may have taken
        }
        return false;
    }
    m_confirmed = config;
    m_config = config;
    m_refused.reset();
    return true;
}

void Rfc2217Line::ask_purge() {
    m_rx.clear();
    m_cr_seen = false;
    const uint8_t what = t::kPurgeReceive;
    ask(t::ComPort::PurgeData, std::span(&what, 1));
    // Until the server's answer, what arrives was in its buffer before the purge.
    m_discarding = m_purge_answers;
}

void Rfc2217Line::end_purge() {
    if (m_discarding) {
        m_purge_answers = false;  // this server does not answer PURGE-DATA: do not wait again
        m_discarding = false;
    }
}

void Rfc2217Line::discard_input() {
    if (m_dead) {
        m_rx.clear();
        return;
    }
    ask_purge();
    (void)wait_for(m_timeouts.answer_ms, [this] { return !m_discarding; });
    end_purge();
}

void Rfc2217Line::lost(const std::string& why) {
    if (m_dead) {
        return;
    }
    m_dead = true;
    m_out.clear();
    m_lost = why;
    if (m_announce) {
        write_error_line("torv: " + m_name + ": " + why + "; the line is gone\n");
    }
}

}  // namespace platform
