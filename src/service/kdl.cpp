#include "service/kdl.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "platform/pc.h"
#include "runtime/timing.h"
#include "service/kdl_port.h"

namespace torv {
namespace {

constexpr uint32_t kBaudTable[] = {4800,  9600,   14400,  19200,  23040,  28800,  38400,
                                   57600, 100000, 115200, 200000, 230000, 400000, 460000};
constexpr int kBaudCount = static_cast<int>(std::size(kBaudTable));

constexpr uint16_t kAnswerLimitMs = 250;
constexpr uint8_t kAliveAttempts = 3;
// A receive waits this long before each frame attempt, and counts it against the time limit.
constexpr uint16_t kReceiveStepMs = 10;
// A streamed receive looks again this often while nothing is waiting.
constexpr uint16_t kStreamStepMs = 1;
// Window slides one frame attempt may make to find a header in line noise.
constexpr int kSlideBudget = 64;
// Clock ticks (18.2 a second, about 494 ms) after which a frame whose bytes stopped is given up.
constexpr uint32_t kFrameTicks = 9;
// BIOS clock ticks in a day: the tick count goes back to 0 at midnight.
constexpr uint32_t kTicksPerDay = 0x1800B0;
// Attempts that take their time (a flood of bytes that keep looking like frames) count only
// 10 ms each against the answer time limit; on the clock a receive ends at the latest once the
// limit and one frame's time have passed (about 770 ms), plus the attempt under way.
constexpr uint32_t kReceiveTicks = kFrameTicks + 5;
constexpr uint16_t kCloseDelayMs = 100;

// The AT wake: each command in two writes, the answer looked at 500 ms after each; a phone
// that answers 20 bytes or more is not a phone in AT-command mode.
constexpr uint16_t kAtWaitMs = 500;
constexpr int kAtAnswerLimit = 20;
constexpr std::string_view kAtOk = "OK\r";

struct Connection {
    std::unique_ptr<uint8_t[]> receive;  // handed to the port layer
    bool open = false;
    uint32_t baud = 0;
    uint16_t answer_limit_ms = 0;
    uint8_t alive_attempts = 0;
    std::array<uint8_t, kFramePayloadLimit> payload{};
    uint8_t payload_length = 0;
    std::array<uint8_t, kFrameSendLimit + 3> staging{};
};

struct Library {
    std::array<Connection, kKdlPortCount> connections;
    // The Ctrl-C handler in force when the first connection opened.
    platform::SignalHandler previous_break = nullptr;
};

Library& lib() {
    static Library l;
    return l;
}

bool valid(int port) {
    return port >= 0 && port < kKdlPortCount;
}

Connection& conn(int port) {
    return lib().connections[static_cast<std::size_t>(port)];
}

bool any_open() {
    return std::any_of(lib().connections.begin(), lib().connections.end(),
                       [](const Connection& c) { return c.open; });
}

void set_break_checking(bool on) {
    platform::Regs regs;
    regs.ax = 0x3301;
    regs.dx = on ? 1 : 0;
    platform::int86(0x21, regs);
}

uint32_t ticks_since(uint32_t start) {
    const uint32_t now = kdl_ticks();
    return now >= start ? now - start : now + kTicksPerDay - start;  // past midnight
}

enum class Attempt { Nothing, Failed, Frame };

// Waits for the next byte of a frame that has begun; false when the frame's time is up.
bool next_byte(int port, uint32_t start, uint8_t& byte) {
    // Once the buffer has been seen empty, only a byte or the clock ends the wait.
    std::optional<platform::WaitHint> hint;
    for (;;) {
        if (kdl_read_byte(port, &byte) == 0) {
            hint.reset();  // the byte has come: the clock is read at once
            return ticks_since(start) < kFrameTicks;
        }
        const uint32_t since = ticks_since(start);
        if (since >= kFrameTicks) {
            return false;
        }
        if (!hint) {
            hint.emplace(platform::tick_deadline(kFrameTicks - since));
        }
    }
}

// One frame attempt from the receive buffer into the connection's payload slot. The header is
// found by its check byte: while type XOR length does not match, the window slides on by a byte,
// which skips line noise in front of a frame, until the budget is used up. A frame whose bytes
// stop coming is given up after 9 clock ticks.
Attempt frame_attempt(int port, Connection& c, uint8_t& type) {
    const uint32_t start = kdl_ticks();
    if (kdl_read_byte(port, &type) != 0) {
        return Attempt::Nothing;
    }
    if (ticks_since(start) >= kFrameTicks) {
        return Attempt::Failed;
    }
    uint8_t length = 0;
    if (!next_byte(port, start, length)) {
        return Attempt::Failed;
    }
    int budget = kSlideBudget;
    for (;;) {
        uint8_t check = 0;
        if (!next_byte(port, start, check)) {
            return Attempt::Failed;
        }
        if (static_cast<uint8_t>(type ^ length) == check) {
            break;
        }
        type = length;
        length = check;
        if (--budget == 0) {
            return Attempt::Failed;
        }
    }
    if (length == 0) {
        return Attempt::Failed;  // a header that announces no payload is no frame
    }
    for (uint8_t i = 0; i < length; ++i) {
        if (!next_byte(port, start, c.payload[i])) {
            return Attempt::Failed;
        }
    }
    c.payload_length = length;
    return Attempt::Frame;
}

// One command pair of the AT wake; true when the phone's answer held "OK\r" after its first
// byte.
bool at_command(int port, std::string_view first, std::string_view second) {
    std::array<char, kAtAnswerLimit + 1> text{};
    int length = 0;
    // Sends one part and takes what the phone answered to it; false when nothing came or the
    // answer would not fit.
    const auto exchange = [&](std::string_view part) {
        for (const char ch : part) {
            (void)kdl_write_byte(port, static_cast<uint8_t>(ch));
        }
        kdl_delay_ms(kAtWaitMs);
        const int count = kdl_port_waiting(port);
        if (count <= 0 || length + count >= kAtAnswerLimit) {
            return false;
        }
        for (int i = 0; i < count; ++i) {
            uint8_t byte = 0;
            if (kdl_read_byte(port, &byte) == 0) {
                text[static_cast<std::size_t>(length++)] = static_cast<char>(byte);
            }
        }
        return true;
    };
    if (!exchange(first) || !exchange(second)) {
        return false;
    }
    const std::string_view answer(text.data(), static_cast<std::size_t>(length));
    return answer.size() > 1 && answer.substr(1).find(kAtOk) != std::string_view::npos;
}

// Asks a phone whose serial interface is in AT-command mode to turn its service bus on. Every
// character goes out with the single-byte write, which discards what was received before it.
void at_wake(int port) {
    if (at_command(port, "at^hqw", "e=1\r")) {
        return;
    }
    if (at_command(port, "at^hkd", "l=1\r")) {
        return;
    }
    (void)kdl_alive(port, 1);
}

}  // namespace

int kdl_open(int port, int baud_index, std::size_t receive_size) {
    if (!valid(port) || receive_size < kKdlReceiveMinimum) {
        return 0;
    }
    Connection& c = conn(port);
    if (c.receive) {
        return 0;  // open already: left as it is
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[receive_size]());
    if (!buffer) {
        return 0;
    }
    c.answer_limit_ms = kAnswerLimitMs;
    c.alive_attempts = kAliveAttempts;
    const bool first = !any_open();
    if (first) {
        (void)kdl_timing().timing_init();
    }
    const uint32_t baud = kdl_baud_of_index(baud_index);
    if (kdl_port_open(port, baud, buffer.get(), receive_size) != 0) {
        return 0;
    }
    c.baud = baud;
    if (first) {
        const platform::SignalHandler previous =
            platform::set_signal(platform::kSigInt, &kdl_user_break);
        if (previous == nullptr) {
            (void)kdl_port_close(port);
            return 0;
        }
        lib().previous_break = previous;
        set_break_checking(true);
    }
    c.receive = std::move(buffer);
    c.open = true;
    return 1;
}

int kdl_close(int port) {
    if (!valid(port) || !conn(port).receive) {
        return 0;
    }
    Connection& c = conn(port);
    kdl_delay_ms(kCloseDelayMs);
    int result = 0;
    if (kdl_port_close(port) == 0) {
        c.open = false;
        if (!any_open() && lib().previous_break != nullptr) {
            (void)platform::set_signal(platform::kSigInt, lib().previous_break);
            lib().previous_break = nullptr;
        }
        result = 1;
    }
    c.receive.reset();
    return result;
}

void kdl_user_break(int /*signal*/) {
    platform::set_signal(platform::kSigInt, platform::kSignalIgnore);
    for (int port = 0; port < kKdlPortCount; ++port) {
        Connection& c = conn(port);
        if (c.open) {
            (void)kdl_port_close(port);
            c.open = false;
        }
        c.receive.reset();
    }
    platform::exit_process(99);
}

int kdl_set_baud_index(int port, int index) {
    if (!valid(port)) {
        return 0;
    }
    const uint32_t baud = kdl_baud_of_index(index);
    if (kdl_port_set_baud(port, baud) != 0) {
        return 0;
    }
    conn(port).baud = baud;
    return 1;
}

int kdl_baud_index(int port) {
    if (!valid(port)) {
        return kBaudIndex57600;
    }
    const uint32_t baud = conn(port).baud;
    for (int i = 0; i < kBaudCount; ++i) {
        if (kBaudTable[i] == baud) {
            return i;
        }
    }
    return kBaudIndex57600;
}

uint32_t kdl_baud_of_index(int index) {
    return index >= 0 && index < kBaudCount ? kBaudTable[index] : kBaudTable[kBaudIndex57600];
}

bool kdl_is_open(int port) {
    return valid(port) && conn(port).open;
}

void kdl_send_frame(int port, uint8_t type, std::size_t length, const uint8_t* payload) {
    if (!valid(port) || !kdl_port_is_open(port)) {
        return;
    }
    length = std::min(length, kFrameSendLimit);
    if (length == 0) {
        return;
    }
    Connection& c = conn(port);
    const auto n = static_cast<uint8_t>(length);
    c.staging[0] = type;
    c.staging[1] = n;
    c.staging[2] = static_cast<uint8_t>(type ^ n);
    std::copy(payload, payload + length, c.staging.begin() + 3);
    // The transmit buffer empties in the background; reading the clock lets it.
    if (kdl_transmit_room(port) < length + 3) {
        const platform::WaitHint hint(platform::no_deadline());
        while (kdl_transmit_room(port) < length + 3) {
            (void)kdl_ticks();
        }
    }
    for (std::size_t i = 0; i < length + 3; ++i) {
        if (kdl_queue_byte(port, c.staging[i]) != 0) {
            return;
        }
    }
}

namespace {

// Frame attempts until one passes the filter, with a pause of `step_ms` before each (`first`
// says whether the first attempt has its pause too), or until the answer time limit has passed.
int receive_filtered(int port, uint8_t type, uint8_t first_byte, uint8_t* type_out,
                     uint8_t* destination, uint16_t step_ms, bool pause_first) {
    if (!valid(port) || !conn(port).open) {
        return 0;
    }
    Connection& c = conn(port);
    const uint32_t start = kdl_ticks();
    uint32_t elapsed = 0;
    bool pause = pause_first;
    for (;;) {
        if (pause) {
            kdl_delay_ms(step_ms);
        }
        pause = true;
        uint8_t got_type = 0;
        const Attempt a = frame_attempt(port, c, got_type);
        if (a == Attempt::Frame && (type == 0 || got_type == type) &&
            (first_byte == 0 || c.payload[0] == first_byte)) {
            *type_out = got_type;
            std::copy(c.payload.begin(), c.payload.begin() + c.payload_length, destination);
            return c.payload_length;
        }
        elapsed += step_ms;
        if (elapsed > c.answer_limit_ms || ticks_since(start) > kReceiveTicks) {
            return 0;
        }
    }
}

}  // namespace

int kdl_receive_frame(int port, uint8_t type, uint8_t first_byte, uint8_t* type_out,
                      uint8_t* destination) {
    return receive_filtered(port, type, first_byte, type_out, destination, kReceiveStepMs, true);
}

int kdl_receive_frame_streamed(int port, uint8_t type, uint8_t first_byte, uint8_t* type_out,
                               uint8_t* destination) {
    return receive_filtered(port, type, first_byte, type_out, destination, kStreamStepMs, false);
}

int kdl_alive(int port, int no_fallback) {
    if (!kdl_is_open(port)) {
        return 0;
    }
    const uint8_t request = kAlive;
    const uint8_t attempts = conn(port).alive_attempts;
    for (uint8_t i = 0; i < attempts; ++i) {
        kdl_send_frame(port, kFrameMemory, 1, &request);
        std::array<uint8_t, kFramePayloadLimit> answer{};
        uint8_t type = 0;
        const int n = kdl_receive_frame(port, kFrameMemory, kAlive, &type, answer.data());
        if (n == 2 && answer[1] == kAliveAnswer) {
            return kAliveAnswer;
        }
        if (no_fallback == 0) {
            const int index = kdl_baud_index(port);
            (void)kdl_set_baud_index(port, kBaudIndex19200);
            at_wake(port);
            (void)kdl_set_baud_index(port, index);
        }
    }
    return 0;
}

void kdl_request_memory(int port, uint32_t address, uint16_t count) {
    count = std::min(count, kMemoryReadLimit);
    const uint8_t request[7] = {kMemoryRead,
                                static_cast<uint8_t>(address),
                                static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address >> 16),
                                static_cast<uint8_t>(address >> 24),
                                static_cast<uint8_t>(count),
                                static_cast<uint8_t>(count >> 8)};
    kdl_send_frame(port, kFrameMemory, sizeof request, request);
}

void reset_kdl() {
    lib() = Library{};
    reset_kdl_port();
}

}  // namespace torv
