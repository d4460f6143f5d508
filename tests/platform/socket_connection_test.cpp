// The network serial port's connection, on either host: Linux sockets, or Winsock with its
// receives kept posted (overlapped) under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/socket_io.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace so = platform::sockets;

namespace {

// The descriptor a host waits on turns ready within `ms`.
bool ready_within(int descriptor, int ms) {
#ifdef _WIN32
    return ::WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<intptr_t>(descriptor)),
                                 static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
#else
    return so::poll_one(descriptor, POLLIN, ms) > 0;
#endif
}

// A connection to a peer on the loopback interface; the peer's end does not block.
struct LoopbackPair {
    std::unique_ptr<so::Connection> connection;
    int peer = -1;

    LoopbackPair() {
        EXPECT_TRUE(so::start());
        const int listener = so::open_stream(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto* a = reinterpret_cast<sockaddr*>(&address);
        EXPECT_EQ(::bind(so::native(listener), a, sizeof address), 0);
        EXPECT_EQ(::listen(so::native(listener), 1), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(::getsockname(so::native(listener), a, &length), 0);
        const int client = so::open_stream(AF_INET, SOCK_STREAM, 0);
        (void)so::connect_to(client, a, sizeof address);
        EXPECT_GT(so::poll_one(listener, POLLIN, 2000), 0);
        peer = static_cast<int>(::accept(so::native(listener), nullptr, nullptr));
        EXPECT_GT(so::poll_one(client, POLLOUT, 2000), 0);
        EXPECT_TRUE(so::set_nonblocking(peer));
        so::close(listener);
        connection = std::make_unique<so::Connection>(client);
    }
    ~LoopbackPair() {
        connection.reset();
        if (peer >= 0) {
            so::close(peer);
        }
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    void peer_says(const std::vector<uint8_t>& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const long n = so::send_some(peer, bytes.data() + sent, bytes.size() - sent);
            ASSERT_TRUE(n > 0 || so::would_block(so::last_error()));
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    // What the connection receives within `ms` of the last byte, until `count` have come.
    std::vector<uint8_t> receive(std::size_t count, int ms = 2000) {
        std::vector<uint8_t> got;
        uint8_t buffer[1000];
        while (got.size() < count) {
            const long n = connection->receive_some(buffer, sizeof buffer);
            if (n > 0) {
                got.insert(got.end(), buffer, buffer + n);
                continue;
            }
            if (n == 0 || !so::would_block(so::last_error()) ||
                !ready_within(connection->wait_descriptor(), ms)) {
                break;
            }
        }
        return got;
    }
};

std::vector<uint8_t> counting(std::size_t size) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

TEST(SocketConnection, CarriesBytesBothWaysInOrder) {
    LoopbackPair pair;
    // Pieces of every size against the receives' 4096 bytes, each taken before the next comes,
    // and then many at once: the bytes come in their order.
    const auto incoming = counting(40'000);
    std::size_t at = 0;
    for (const std::size_t size : {1, 4096, 5000, 3, 4095, 8192, 700}) {
        const std::vector<uint8_t> piece(incoming.begin() + static_cast<std::ptrdiff_t>(at),
                                         incoming.begin() + static_cast<std::ptrdiff_t>(at + size));
        pair.peer_says(piece);
        EXPECT_EQ(pair.receive(size), piece) << "the piece of " << size << " at " << at;
        at += size;
    }
    const std::vector<uint8_t> rest(incoming.begin() + static_cast<std::ptrdiff_t>(at),
                                    incoming.end());
    pair.peer_says(rest);
    EXPECT_EQ(pair.receive(rest.size()), rest);

    // More than a socket takes at once: the rest goes when the peer has read.
    const auto outgoing = counting(300'000);
    std::vector<uint8_t> heard;
    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (heard.size() < outgoing.size() && std::chrono::steady_clock::now() < until) {
        if (sent < outgoing.size()) {
            const long n =
                pair.connection->send_some(outgoing.data() + sent, outgoing.size() - sent);
            ASSERT_TRUE(n > 0 || so::would_block(so::last_error())) << so::last_error();
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        uint8_t buffer[65536];
        const long n = so::receive_some(pair.peer, buffer, sizeof buffer);
        if (n > 0) {
            heard.insert(heard.end(), buffer, buffer + n);
        } else {
            pair.connection->wait(true, 10);
        }
    }
    EXPECT_EQ(heard, outgoing);
}

TEST(SocketConnection, ALookFindsNothingAtOnceAndTheHostWakesWhenBytesCome) {
    LoopbackPair pair;
    uint8_t byte = 0;
    EXPECT_EQ(pair.connection->receive_some(&byte, 1), -1);
    EXPECT_TRUE(so::would_block(so::last_error()));
    const int descriptor = pair.connection->wait_descriptor();
    EXPECT_FALSE(ready_within(descriptor, 0));

    pair.peer_says({0xA5});
    EXPECT_TRUE(ready_within(descriptor, 2000));
    EXPECT_EQ(pair.receive(1), std::vector<uint8_t>{0xA5});
    EXPECT_EQ(pair.connection->receive_some(&byte, 1), -1);
    EXPECT_TRUE(so::would_block(so::last_error()));
}

TEST(SocketConnection, APeerThatClosesGivesItsLastBytesThenTheEnd) {
    LoopbackPair pair;
    pair.peer_says({1, 2, 3});
    so::close(pair.peer);
    pair.peer = -1;
    EXPECT_EQ(pair.receive(3), (std::vector<uint8_t>{1, 2, 3}));
    uint8_t byte = 0;
    long n = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((n = pair.connection->receive_some(&byte, 1)) < 0 && so::would_block(so::last_error()) &&
           std::chrono::steady_clock::now() < until) {
        (void)ready_within(pair.connection->wait_descriptor(), 100);
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(pair.connection->receive_some(&byte, 1), 0) << "the end is said again";
}

}  // namespace
