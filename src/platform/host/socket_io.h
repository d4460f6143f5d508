#pragma once

// Stream sockets as the network serial port uses them, on either host: BSD sockets on Linux,
// Winsock on Windows. A socket is an int on both (a Winsock SOCKET is a kernel handle, whose value
// Windows keeps within 32 bits); errors are errno values on Linux and Winsock's WSA codes on
// Windows, told apart by the predicates below.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace platform::sockets {

#ifdef _WIN32

// Winsock is started once, before the first socket.
inline bool start() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
[[nodiscard]] inline SOCKET native(int s) {
    return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned>(s)));
}
[[nodiscard]] inline int last_error() {
    return ::WSAGetLastError();
}
[[nodiscard]] inline std::string error_text(int error) {
    char text[256] = {};
    const DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) {
        s.pop_back();
    }
    return s.empty() ? "error " + std::to_string(error) : s;
}
inline constexpr int kRefused = WSAECONNREFUSED;
inline constexpr int kTimedOut = WSAETIMEDOUT;
[[nodiscard]] inline bool would_block(int e) {
    return e == WSAEWOULDBLOCK;
}
[[nodiscard]] inline bool interrupted(int e) {
    return e == WSAEINTR;
}
[[nodiscard]] inline bool in_progress(int e) {
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS;
}
[[nodiscard]] inline bool closed_by_peer(int e) {
    return e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN;
}
[[nodiscard]] inline bool reset_by_peer(int e) {
    return e == WSAECONNRESET || e == WSAECONNABORTED;
}

inline bool set_nonblocking(int s) {
    u_long on = 1;
    return ::ioctlsocket(native(s), FIONBIO, &on) == 0;
}
// A stream socket that does not block, made for overlapped operations (Connection); -1 with
// last_error() on failure.
[[nodiscard]] inline int open_stream(int family, int type, int protocol) {
    if (!start()) {
        return -1;
    }
    const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        return -1;
    }
    if (!set_nonblocking(static_cast<int>(s))) {
        const int e = last_error();
        ::closesocket(s);
        ::WSASetLastError(e);
        return -1;
    }
    return static_cast<int>(s);
}
inline void close(int s) {
    ::closesocket(native(s));
}
// Waits up to `timeout_ms` for `events` (POLLIN, POLLOUT); >0 ready, 0 timed out, <0 failed.
inline int poll_one(int s, short events, int timeout_ms) {
    WSAPOLLFD p{native(s), events, 0};
    return ::WSAPoll(&p, 1, timeout_ms);
}
[[nodiscard]] inline long send_some(int s, const void* data, std::size_t size) {
    return ::send(native(s), static_cast<const char*>(data), static_cast<int>(size), 0);
}
[[nodiscard]] inline long receive_some(int s, void* data, std::size_t size) {
    return ::recv(native(s), static_cast<char*>(data), static_cast<int>(size), 0);
}
[[nodiscard]] inline int connect_to(int s, const sockaddr* address, std::size_t length) {
    return ::connect(native(s), address, static_cast<int>(length));
}
[[nodiscard]] inline int pending_error(int s, int& error) {
    int len = sizeof error;
    return ::getsockopt(native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
}
inline void no_delay(int s) {
    const BOOL one = TRUE;
    (void)::setsockopt(native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                       sizeof one);
}
[[nodiscard]] inline std::string resolve_error_text(int rc) {
    return error_text(rc);
}

#else

inline bool start() {
    return true;
}
[[nodiscard]] inline int native(int s) {
    return s;
}
[[nodiscard]] inline int last_error() {
    return errno;
}
[[nodiscard]] inline std::string error_text(int error) {
    return std::strerror(error);
}
inline constexpr int kRefused = ECONNREFUSED;
inline constexpr int kTimedOut = ETIMEDOUT;
[[nodiscard]] inline bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}
[[nodiscard]] inline bool interrupted(int e) {
    return e == EINTR;
}
[[nodiscard]] inline bool in_progress(int e) {
    return e == EINPROGRESS || e == EINTR;
}
[[nodiscard]] inline bool closed_by_peer(int e) {
    return e == EPIPE || e == ECONNRESET;
}
[[nodiscard]] inline bool reset_by_peer(int e) {
    return e == ECONNRESET;
}

[[nodiscard]] inline int open_stream(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}
inline bool set_nonblocking(int s) {
    const int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
inline void close(int s) {
    ::close(s);
}
inline int poll_one(int s, short events, int timeout_ms) {
    pollfd p{s, events, 0};
    return ::poll(&p, 1, timeout_ms);
}
[[nodiscard]] inline long send_some(int s, const void* data, std::size_t size) {
    return ::send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}
[[nodiscard]] inline long receive_some(int s, void* data, std::size_t size) {
    return ::recv(s, data, size, MSG_DONTWAIT);
}
[[nodiscard]] inline int connect_to(int s, const sockaddr* address, std::size_t length) {
    return ::connect(s, address, static_cast<socklen_t>(length));
}
[[nodiscard]] inline int pending_error(int s, int& error) {
    socklen_t len = sizeof error;
    return ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
}
inline void no_delay(int s) {
    const int one = 1;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // not a TCP socket: fine
}
[[nodiscard]] inline std::string resolve_error_text(int rc) {
    return rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : ::gai_strerror(rc);
}

#endif

// A connected stream socket as a serial line uses it: sends and receives that never wait, one
// descriptor for the host to wait on, and a wait of the line's own for its dialogues.
//
// On Linux that is the socket itself. On Windows receives are kept posted on the socket
// (overlapped, two of them, so that one is still posted while the other's bytes are taken): a
// look for received bytes reads memory only and asks the system nothing. Under Wine every socket
// call is a round trip to the Wine server that takes longer than a byte on the line; the calls
// are left to the moments the program waits. The oldest posted receive's event is the host's
// descriptor. Sends are overlapped too, one at a time; they finish at once while the socket's
// buffer has room.
class Connection {
public:
    // Takes the socket over; closes it when it goes.
    explicit Connection(int s);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // As send(): the bytes taken (>0), or -1 with last_error() (would_block() while the socket
    // takes nothing more).
    [[nodiscard]] long send_some(const void* data, std::size_t size);
    // As recv(): the bytes received (>0), 0 once the peer has closed, or -1 with last_error()
    // (would_block() while nothing has come).
    [[nodiscard]] long receive_some(void* data, std::size_t size);
    // What the host waits on for received bytes: the socket on Linux; on Windows the event of
    // the oldest posted receive, whose receives are posted again here, as the host goes to wait.
    [[nodiscard]] int wait_descriptor();
    // Waits up to `timeout_ms` for room to send (`writing`), or else for bytes to receive.
    void wait(bool writing, int timeout_ms);

private:
    int m_socket;
#ifdef _WIN32
    struct Receive {
        WSAOVERLAPPED operation{};
        bool posted = false;  // and not yet looked at since it finished
        std::array<char, 4096> bytes{};
        std::size_t pos = 0;
        std::size_t len = 0;
    };
    // Posts a receive in each slot that has none and holds no bytes, after those posted.
    void post_receives();
    // The oldest receive, once it has finished or holds bytes; null while it runs.
    Receive* finished_receive();
    // The oldest receive's bytes are taken: the next one is the oldest.
    void retire_receive();
    // The finished send's outcome, once it has finished; false while it runs.
    bool send_finished();

    std::array<Receive, 2> m_receives{};
    std::size_t m_first = 0;  // the oldest of those posted or holding bytes
    std::size_t m_used = 0;   // how many, from m_first on
    WSAOVERLAPPED m_send{};
    bool m_sending = false;
    std::vector<char> m_sent;  // the bytes of the send in progress
    int m_error = 0;           // of an operation that failed, given by the next call
    bool m_ended = false;      // the peer closed: every receive gives 0 from now on
#endif
};

#ifndef _WIN32

inline Connection::Connection(int s) : m_socket(s) {}
inline Connection::~Connection() {
    close(m_socket);
}
inline long Connection::send_some(const void* data, std::size_t size) {
    return sockets::send_some(m_socket, data, size);
}
inline long Connection::receive_some(void* data, std::size_t size) {
    return sockets::receive_some(m_socket, data, size);
}
inline int Connection::wait_descriptor() {
    return m_socket;
}
inline void Connection::wait(bool writing, int timeout_ms) {
    (void)poll_one(m_socket, writing ? POLLOUT : POLLIN, timeout_ms);
}

#endif

}  // namespace platform::sockets
