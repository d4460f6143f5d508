#include "platform/host/com_line.h"

// winsock2.h goes before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/host/line_io.h"
#include "platform/host/socket_io.h"

namespace platform {
namespace {

BYTE parity_code(Parity parity) {
    switch (parity) {
        case Parity::Even:
            return EVENPARITY;
        case Parity::Odd:
            return ODDPARITY;
        case Parity::Mark:
            return MARKPARITY;
        case Parity::Space:
            return SPACEPARITY;
        case Parity::None:
            break;
    }
    return NOPARITY;
}

// The name of the lock of the port at `path`: one for every spelling of the same port.
std::string lock_name(const std::string& path) {
    std::string name = "Local\\torv-serial-port-";
    for (const char c : path.starts_with("\\\\.\\") ? path.substr(4) : path) {
        name += c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

bool same_framing(const DCB& a, const DCB& b) {
    return a.ByteSize == b.ByteSize && a.Parity == b.Parity && a.StopBits == b.StopBits;
}

}  // namespace

int descriptor_of(void* handle) {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

void* handle_of(int descriptor) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(descriptor));
}

struct ComLine::Port {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE lock = nullptr;
    DCB saved{};
    DCB current{};
    COMMTIMEOUTS saved_timeouts{};
    OVERLAPPED read{};
    OVERLAPPED write{};
    bool reading = false;
    bool writing = false;

    Port() {
        read.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        write.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Port() {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
        if (lock != nullptr) {
            ::CloseHandle(lock);
        }
        ::CloseHandle(read.hEvent);
        ::CloseHandle(write.hEvent);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
};

std::unique_ptr<ComLine> ComLine::open(const std::string& path, int& error) {
    error = 0;
    auto port = std::make_unique<Port>();
    if (port->read.hEvent == nullptr || port->write.hEvent == nullptr) {
        error = static_cast<int>(::GetLastError());
        return nullptr;
    }
    // No sharing: the port is ours alone while we have it.
    port->handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port->handle == INVALID_HANDLE_VALUE) {
        error = static_cast<int>(::GetLastError());
        return nullptr;
    }
    // And no other program that takes the same lock, where the driver lets a port be opened
    // twice (Wine's ports do).
    port->lock = ::CreateMutexA(nullptr, FALSE, lock_name(path).c_str());
    if (port->lock == nullptr || ::GetLastError() == ERROR_ALREADY_EXISTS) {
        error = ERROR_SHARING_VIOLATION;
        return nullptr;
    }
    port->saved.DCBlength = sizeof port->saved;
    if (!::GetCommState(port->handle, &port->saved) ||
        !::GetCommTimeouts(port->handle, &port->saved_timeouts)) {
        error = ERROR_INVALID_FUNCTION;  // a file or a device that is no serial port
        return nullptr;
    }
    port->current = port->saved;
    DWORD status = 0;
    const bool modem_lines = ::GetCommModemStatus(port->handle, &status) != 0;
    return std::unique_ptr<ComLine>(new ComLine(std::move(port), path, modem_lines));
}

ComLine::ComLine(std::unique_ptr<Port> port, std::string path, bool modem_lines)
    : m_port(std::move(port)), m_path(std::move(path)), m_modem_lines(modem_lines) {
    m_dtr = m_port->saved.fDtrControl == DTR_CONTROL_ENABLE;
    m_rts = m_port->saved.fRtsControl == RTS_CONTROL_ENABLE;
}

ComLine::~ComLine() {
    drain();  // what the program sent goes out at its rate before the settings go back
    if (m_configured && !m_dead) {
        (void)::SetCommState(m_port->handle, &m_port->saved);
        (void)::SetCommTimeouts(m_port->handle, &m_port->saved_timeouts);
    }
    // The pending read writes into m_rx: it ends before the buffer goes.
    (void)::CancelIo(m_port->handle);
    DWORD n = 0;
    if (m_port->reading) {
        (void)::GetOverlappedResult(m_port->handle, &m_port->read, &n, TRUE);
    }
    if (m_port->writing) {
        (void)::GetOverlappedResult(m_port->handle, &m_port->write, &n, TRUE);
    }
}

bool ComLine::configure(const LineConfig& config) {
    if (m_dead || config.baud == 0 || config.data_bits < 5 || config.data_bits > 8 ||
        config.stop_bits < 1 || config.stop_bits > 2) {
        return false;
    }
    drain();
    DCB wanted = m_port->current;
    wanted.DCBlength = sizeof wanted;
    wanted.BaudRate = config.baud;
    wanted.ByteSize = config.data_bits;
    wanted.Parity = parity_code(config.parity);
    wanted.StopBits = config.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    // Raw bytes, no flow control of either kind, nothing replaced or dropped, errors not
    // stopping the port; DTR and RTS stay as the program set them.
    wanted.fBinary = TRUE;
    wanted.fParity = config.parity != Parity::None;
    wanted.fOutxCtsFlow = FALSE;
    wanted.fOutxDsrFlow = FALSE;
    // A port without modem lines refuses any setting of them.
    wanted.fDtrControl = m_dtr && m_modem_lines ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    wanted.fDsrSensitivity = FALSE;
    wanted.fTXContinueOnXoff = TRUE;
    wanted.fOutX = FALSE;
    wanted.fInX = FALSE;
    wanted.fErrorChar = FALSE;
    wanted.fNull = FALSE;
    wanted.fRtsControl = m_rts && m_modem_lines ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    wanted.fAbortOnError = FALSE;
    if (!::SetCommState(m_port->handle, &wanted)) {
        // A virtual port (no modem lines: a pty under Wine) carries bytes, not bits, and may
        // refuse a parity or a size it has no use for: it gets the framing it can carry.
        if (m_modem_lines) {
            return false;
        }
        wanted.ByteSize = 8;
        wanted.Parity = NOPARITY;
        wanted.fParity = FALSE;
        wanted.StopBits = ONESTOPBIT;
        if (!::SetCommState(m_port->handle, &wanted)) {
            return false;
        }
    }
    DCB got{};
    got.DCBlength = sizeof got;
    if (!::GetCommState(m_port->handle, &got)) {
        return false;
    }
    const double off = std::fabs(static_cast<double>(got.BaudRate) - config.baud) / config.baud;
    // A port without modem lines is a virtual one (a pipe to another program, a pty under Wine):
    // it carries bytes, not bits, and may keep its rate, 8 data bits and no parity whatever is
    // asked.
    const bool taken = !got.fOutxCtsFlow && !got.fOutX && !got.fInX &&
                       (!m_modem_lines || (off <= kRateTolerance && same_framing(got, wanted)));
    if (!taken) {
        (void)::SetCommState(m_port->handle, &m_port->current);
        return false;
    }
    if (!m_configured) {
        // No time limits: a read completes once it has the bytes it asked for (start_read asks
        // for those the driver holds, or for one), a write once the driver has taken its bytes.
        COMMTIMEOUTS timeouts{0, 0, 0, 0, 0};
        if (!::SetCommTimeouts(m_port->handle, &timeouts)) {
            (void)::SetCommState(m_port->handle, &m_port->current);
            return false;
        }
        (void)::SetupComm(m_port->handle, kQueueBytes, kQueueBytes);
        // Whatever arrived before the port was ours is not for us.
        (void)::PurgeComm(m_port->handle, PURGE_RXCLEAR);
        m_configured = true;
    }
    m_port->current = got;
    m_config = config;
    start_read();
    return true;
}

void ComLine::start_read() {
    if (m_port->reading || m_dead || !m_configured || m_rx_pos < m_rx_len) {
        return;
    }
    // What the driver holds, or else one byte: the read then completes at the next byte.
    DWORD errors = 0;
    COMSTAT status{};
    DWORD want = 1;
    if (::ClearCommError(m_port->handle, &errors, &status) && status.cbInQue > 0) {
        want = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(m_rx.size()));
    }
    // Starting the read clears its event.
    DWORD n = 0;
    m_rx_pos = m_rx_len = 0;
    if (::ReadFile(m_port->handle, m_rx.data(), want, &n, &m_port->read)) {
        m_rx_len = n;
        return;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
        m_port->reading = true;
    } else {
        lost("read", error);
    }
}

bool ComLine::collect_read(bool wait) {
    if (!m_port->reading) {
        return false;
    }
    if (!wait && !HasOverlappedIoCompleted(&m_port->read)) {
        return false;
    }
    DWORD n = 0;
    m_port->reading = false;
    if (!::GetOverlappedResult(m_port->handle, &m_port->read, &n, wait ? TRUE : FALSE)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_OPERATION_ABORTED) {
            lost("read", error);
        }
        return false;
    }
    m_rx_pos = 0;
    m_rx_len = n;
    return n > 0;
}

std::optional<uint8_t> ComLine::receive() {
    if (m_held.overdue(steady_ns())) {
        write_held();  // looked at often: held bytes never wait long
    }
    if (m_rx_pos == m_rx_len) {
        if (m_dead || !m_configured) {
            return std::nullopt;
        }
        (void)collect_read(false);
        start_read();
        if (m_rx_pos == m_rx_len) {
            return std::nullopt;
        }
    }
    const uint8_t byte = m_rx[m_rx_pos++];
    start_read();  // the next byte wakes a waiting host
    return byte;
}

int ComLine::wait_descriptor() const {
    return m_configured && !m_dead && m_port->reading ? descriptor_of(m_port->read.hEvent) : -1;
}

bool ComLine::write_done(bool wait) {
    if (!m_port->writing) {
        return true;
    }
    if (!wait && !HasOverlappedIoCompleted(&m_port->write)) {
        return false;
    }
    DWORD n = 0;
    m_port->writing = false;
    if (!::GetOverlappedResult(m_port->handle, &m_port->write, &n, wait ? TRUE : FALSE)) {
        lost("write", ::GetLastError());
    }
    m_writing.clear();
    return true;
}

void ComLine::write_held() {
    if (m_dead) {
        m_held.bytes.clear();
        return;
    }
    if (m_held.bytes.empty() || !write_done(false)) {
        return;
    }
    m_writing.swap(m_held.bytes);
    m_held.bytes.clear();
    // Starting the write clears its event.
    const uint64_t start = steady_ns();
    DWORD n = 0;
    const BOOL done = ::WriteFile(m_port->handle, m_writing.data(),
                                  static_cast<DWORD>(m_writing.size()), &n, &m_port->write);
    m_held.burst.written(steady_ns() - start);
    if (done) {
        m_writing.clear();
    } else if (const DWORD error = ::GetLastError(); error == ERROR_IO_PENDING) {
        m_port->writing = true;
    } else {
        lost("write", error);
        m_writing.clear();
    }
    m_held.since_ns = steady_ns();
}

void ComLine::drain() {
    (void)write_done(true);
    write_held();
    (void)write_done(true);
    const uint64_t wait = m_held.pacer.backlog_ns(steady_ns(), m_config.byte_time_ns());
    if (wait > 0 && !m_dead) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
}

void ComLine::transmit(uint8_t byte) {
    if (m_dead) {
        return;
    }
    if (m_held.take(byte, steady_ns(), m_config.byte_time_ns())) {
        write_held();
    }
}

bool ComLine::tx_idle() {
    const uint64_t now = steady_ns();
    if (m_held.overdue(now)) {
        write_held();
    }
    return m_held.pacer.ready(now, m_config.byte_time_ns()) || m_dead;
}

bool ComLine::tx_drained() {
    // Asked at every look at the line's status: what is held goes once every byte has had its
    // line time (or has waited its time), not at each look, so that a block's bytes go together.
    const uint64_t now = steady_ns();
    if (m_held.pacer.drained(now) || m_held.overdue(now)) {
        write_held();
    }
    return (write_done(false) && m_held.bytes.empty() && m_held.pacer.drained(now)) || m_dead;
}

std::optional<uint64_t> ComLine::tx_wait_ns() {
    return m_held.pacer.wait_ns(steady_ns(), m_config.byte_time_ns());
}

void ComLine::flush_output() {
    write_held();
}

void ComLine::escape(unsigned long function) {
    if (m_modem_lines && !m_dead && !::EscapeCommFunction(m_port->handle, function)) {
        m_modem_lines = false;  // the driver has no modem lines after all
    }
}

void ComLine::set_dtr(bool on) {
    m_dtr = on;
    escape(on ? SETDTR : CLRDTR);
}

void ComLine::set_rts(bool on) {
    m_rts = on;
    escape(on ? SETRTS : CLRRTS);
}

ModemInputs ComLine::modem_inputs() {
    ModemInputs in;
    DWORD status = 0;
    if (!m_modem_lines || m_dead || !::GetCommModemStatus(m_port->handle, &status)) {
        return in;
    }
    in.cts = (status & MS_CTS_ON) != 0;
    in.dsr = (status & MS_DSR_ON) != 0;
    in.ri = (status & MS_RING_ON) != 0;
    in.dcd = (status & MS_RLSD_ON) != 0;
    return in;
}

void ComLine::lost(const char* what, unsigned long error) {
    if (m_dead) {
        return;
    }
    m_dead = true;
    write_error_line("torv: " + m_path + ": " + what + " failed: " +
                     sockets::error_text(static_cast<int>(error)) + "; the line is gone\n");
}

}  // namespace platform
