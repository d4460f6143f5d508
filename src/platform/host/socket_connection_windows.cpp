// The Windows side of sockets::Connection: overlapped receives kept posted, overlapped sends.
#include "platform/host/socket_io.h"

namespace platform::sockets {

Connection::Connection(int s) : m_socket(s) {
    // Only overlapped operations from here on: in blocking mode they pend, never fail with
    // WSAEWOULDBLOCK.
    u_long off = 0;
    (void)::ioctlsocket(native(s), FIONBIO, &off);
    for (Receive& r : m_receives) {
        r.operation.hEvent = ::WSACreateEvent();
        if (r.operation.hEvent == WSA_INVALID_EVENT) {
            m_error = last_error();
        }
    }
    m_send.hEvent = ::WSACreateEvent();
    if (m_send.hEvent == WSA_INVALID_EVENT) {
        m_error = last_error();
    }
    post_receives();
}

Connection::~Connection() {
    // What still runs is cancelled (a line waits for its last send first: wait(true, ...)), and
    // has ended before its buffer goes.
    const auto handle = reinterpret_cast<HANDLE>(native(m_socket));
    (void)::CancelIoEx(handle, nullptr);
    DWORD n = 0;
    DWORD flags = 0;
    if (m_sending) {
        (void)::WSAGetOverlappedResult(native(m_socket), &m_send, &n, TRUE, &flags);
    }
    for (Receive& r : m_receives) {
        if (r.posted) {
            (void)::WSAGetOverlappedResult(native(m_socket), &r.operation, &n, TRUE, &flags);
        }
    }
    ::closesocket(native(m_socket));
    for (Receive& r : m_receives) {
        if (r.operation.hEvent != WSA_INVALID_EVENT) {
            (void)::WSACloseEvent(r.operation.hEvent);
        }
    }
    if (m_send.hEvent != WSA_INVALID_EVENT) {
        (void)::WSACloseEvent(m_send.hEvent);
    }
}

void Connection::post_receives() {
    while (m_used < m_receives.size() && !m_ended && m_error == 0) {
        Receive& r = m_receives[(m_first + m_used) % m_receives.size()];
        r.pos = r.len = 0;
        // Starting the operation clears its event; finishing it, at once or later, sets it.
        WSABUF buffer{static_cast<ULONG>(r.bytes.size()), r.bytes.data()};
        DWORD n = 0;
        DWORD flags = 0;
        if (::WSARecv(native(m_socket), &buffer, 1, &n, &flags, &r.operation, nullptr) != 0) {
            if (const int e = last_error(); e != WSA_IO_PENDING) {
                m_error = e;
                return;
            }
        }
        r.posted = true;  // its outcome is read as for one that pended
        ++m_used;
    }
}

Connection::Receive* Connection::finished_receive() {
    if (m_used == 0) {
        return nullptr;
    }
    Receive& r = m_receives[m_first];
    if (r.posted) {
        if (!HasOverlappedIoCompleted(&r.operation)) {
            return nullptr;
        }
        DWORD n = 0;
        DWORD flags = 0;
        r.posted = false;
        if (!::WSAGetOverlappedResult(native(m_socket), &r.operation, &n, FALSE, &flags)) {
            m_error = last_error();
        } else if (n == 0) {
            m_ended = true;
        }
        r.len = n;
    }
    return &r;
}

void Connection::retire_receive() {
    m_first = (m_first + 1) % m_receives.size();
    --m_used;
}

long Connection::receive_some(void* data, std::size_t size) {
    if (m_used == 0) {
        post_receives();  // a program that never waits still hears the peer
    }
    while (Receive* r = finished_receive()) {
        if (r->pos < r->len) {
            const std::size_t count = std::min(size, r->len - r->pos);
            std::copy_n(r->bytes.data() + r->pos, count, static_cast<char*>(data));
            r->pos += count;
            if (r->pos == r->len) {
                retire_receive();
            }
            return static_cast<long>(count);
        }
        retire_receive();  // an end or a failure: said below
        if (m_ended || m_error != 0) {
            break;
        }
    }
    if (m_ended) {
        return 0;
    }
    ::WSASetLastError(m_error != 0 ? m_error : WSAEWOULDBLOCK);
    return -1;
}

int Connection::wait_descriptor() {
    post_receives();
    if (m_used == 0) {
        return -1;  // ended or failed: the next receive says so
    }
    return static_cast<int>(reinterpret_cast<intptr_t>(m_receives[m_first].operation.hEvent));
}

bool Connection::send_finished() {
    if (!m_sending) {
        return true;
    }
    if (!HasOverlappedIoCompleted(&m_send)) {
        return false;
    }
    DWORD n = 0;
    DWORD flags = 0;
    m_sending = false;
    if (!::WSAGetOverlappedResult(native(m_socket), &m_send, &n, FALSE, &flags)) {
        m_error = last_error();
    }
    m_sent.clear();
    return true;
}

long Connection::send_some(const void* data, std::size_t size) {
    if (!send_finished()) {
        ::WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    if (m_error != 0) {
        ::WSASetLastError(m_error);
        return -1;
    }
    constexpr std::size_t kMostAtOnce = 64 * 1024;
    const auto* bytes = static_cast<const char*>(data);
    m_sent.assign(bytes, bytes + std::min(size, kMostAtOnce));
    WSABUF buffer{static_cast<ULONG>(m_sent.size()), m_sent.data()};
    DWORD n = 0;
    if (::WSASend(native(m_socket), &buffer, 1, &n, 0, &m_send, nullptr) != 0) {
        if (const int e = last_error(); e != WSA_IO_PENDING) {
            m_error = e;
            m_sent.clear();
            return -1;
        }
    }
    m_sending = true;  // its outcome is read with the next send
    return static_cast<long>(m_sent.size());
}

void Connection::wait(bool writing, int timeout_ms) {
    const auto ms = static_cast<DWORD>(std::max(timeout_ms, 0));
    if (writing) {
        if (m_sending && !HasOverlappedIoCompleted(&m_send)) {
            (void)::WaitForSingleObject(m_send.hEvent, ms);
        }
        return;
    }
    if (m_used == 0) {
        post_receives();
    }
    if (m_used > 0 && m_receives[m_first].posted &&
        !HasOverlappedIoCompleted(&m_receives[m_first].operation)) {
        (void)::WaitForSingleObject(m_receives[m_first].operation.hEvent, ms);
    }
}

}  // namespace platform::sockets
