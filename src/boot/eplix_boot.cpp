#include "boot/eplix_boot.h"

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "data/phone_code.h"
#include "platform/pc.h"
#include "runtime/format.h"
#include "runtime/timing.h"
#include "service/kdl.h"
#include "service/kdl_port.h"

namespace torv {
namespace {

constexpr uint8_t kSync = 0x55;
constexpr uint8_t kPrompt = 0xA5;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kRomError = 0x12;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kSwitch = 0x72;     // rate-switch handshake
constexpr uint8_t kNoSwitch = 0x01;   // the PC calls the switch off
constexpr uint8_t kFrameLead = 0xFF;  // the three lead bytes of a frame

// Synchronisation: at most 200 bytes 55h; after each, up to 11 polls 2 ms apart until the boot
// ROM has answered once, and a single poll from then on.
constexpr int kSyncAttempts = 200;
constexpr int kSyncPolls = 11;
constexpr uint16_t kSyncPollMs = 2;

// An awaited byte may take 55 ticks of the BIOS time-of-day counter (about 3 s).
constexpr uint32_t kByteWaitTicks = 55;

// The longest response kept; a frame is its three lead bytes, the count n, n bytes and the
// check byte.
constexpr std::size_t kResponseMax = 100;
constexpr std::size_t kFrameHead = 4;
constexpr std::size_t kFrameOverhead = 5;

// The phone's RAM-test report: FFh FFh FFh 02h 18h code check.
constexpr std::size_t kMemoryErrorLength = 7;
constexpr uint8_t kMemoryErrorCount = 0x02;
constexpr uint8_t kMemoryErrorMi = 0x18;
constexpr uint8_t kRamErrorFF = 0x11;
constexpr uint8_t kRamErrorPattern = 0x12;
constexpr uint8_t kRamError00 = 0x13;
// The loader's boot-ready block: FFh FFh FFh 01h 01h check.
constexpr std::size_t kBootReadyLength = 6;
constexpr uint8_t kBootReadyMi = 0x01;

// The service link's rate table: the boot rate, and the indexes the rate switch can reach.
constexpr int kBootBaudIndex = 7;  // 57600
constexpr int kFirstSwitchIndex = 9;
constexpr int kLastSwitchIndex = 13;
constexpr uint32_t kBootBaud = 57600;

// A hexadecimal list of an unexpected response grows while the text is shorter than this.
constexpr std::size_t kHexListLimit = 100;

struct EplixState {
    uint8_t last_byte = 0;
    uint8_t mask_number = 0;
    int result = kEplixOk;
    std::array<uint8_t, kResponseMax> response{};
    std::array<char, kEplixMessageMax + 1> message{};
};

EplixState& state() {
    static EplixState s;
    return s;
}

// Every message replaces the buffer's content; a longer text is cut at the buffer's size.
void set_message(std::string_view text) {
    auto& m = state().message;
    const std::size_t n = text.size() < kEplixMessageMax ? text.size() : kEplixMessageMax;
    std::memcpy(m.data(), text.data(), n);
    m[n] = '\0';
}

// One byte taken from the receive buffer without waiting.
std::optional<uint8_t> poll_byte(int port) {
    uint8_t byte = 0;
    if (kdl_read_byte(port, &byte) != 0) {
        return std::nullopt;
    }
    state().last_byte = byte;
    return byte;
}

// Hands a byte to the port layer. It takes every byte of an open port (it waits for the UART
// itself); a refusal means a port that is not open, which no retry would mend: the wait for the
// phone's answer then runs out.
void write_byte(int port, uint8_t byte) {
    (void)kdl_write_byte(port, byte);
}

// EplixWaitByte: waits up to 55 BIOS ticks for a byte. At midnight the counter starts again at
// 0; the wait then runs on from 0.
bool EplixWaitByte(int port) {
    uint32_t t0 = kdl_ticks();
    // Once the buffer has been seen empty, only a byte or the clock ends the wait.
    std::optional<platform::WaitHint> hint;
    for (;;) {
        const uint32_t t = kdl_ticks();
        if (t < t0) {
            t0 = 0;
        }
        if (t > t0 + kByteWaitTicks) {
            return false;
        }
        if (poll_byte(port)) {
            return true;
        }
        if (!hint) {
            hint.emplace(platform::tick_deadline(t0 + kByteWaitTicks + 1 - t));
        }
    }
}

// EplixReadResponse: a single byte 06h, A5h, 12h or 15h, or a frame of n + 5 bytes (at most
// 100 kept). A time-out ends the response with what came so far. Returns the count received.
std::size_t EplixReadResponse(int port) {
    EplixState& s = state();
    if (!EplixWaitByte(port)) {
        return 0;
    }
    s.response[0] = s.last_byte;
    if (s.last_byte == kAck || s.last_byte == kPrompt || s.last_byte == kRomError ||
        s.last_byte == kNak) {
        return 1;
    }
    std::size_t count = 1;
    std::size_t wanted = kFrameHead;
    while (count < wanted) {
        if (!EplixWaitByte(port)) {
            break;
        }
        s.response[count++] = s.last_byte;
        if (count == kFrameHead) {
            const std::size_t frame = std::size_t{s.response[3]} + kFrameOverhead;
            wanted = frame < kResponseMax ? frame : kResponseMax;
        }
    }
    return count;
}

// EplixResponseOk: the XOR of the frame's n + 5 bytes is 0. A frame cut short (by a time-out or
// by the 100-byte limit) is never whole.
bool EplixResponseOk(std::size_t count) {
    const EplixState& s = state();
    if (count < kFrameHead || count != std::size_t{s.response[3]} + kFrameOverhead) {
        return false;
    }
    uint8_t x = 0;
    for (std::size_t i = 0; i < count; ++i) {
        x ^= s.response[i];
    }
    return x == 0;
}

// EplixSendBlock: the length n, the n bytes, the XOR of the bytes.
void EplixSendBlock(int port, std::span<const uint8_t> block) {
    // A refusal means a port that is not open: the wait for the answer then runs out.
    (void)kdl_send_block(port, block);
}

// EplixStartCpu: DTR on, 55h until the boot ROM answers with a mask number A0h..AFh, DTR off.
int EplixStartCpu(int port) {
    EplixState& s = state();
    set_message("Starting E-PLIX CPU");
    s.last_byte = kSync;
    bool answered = false;
    kdl_dtr_on(port);
    for (int attempt = 1;; ++attempt) {
        write_byte(port, kSync);
        // Until the ROM has answered once, it may still be starting: look for its answer for up
        // to 22 ms; after that, one look per byte.
        for (int poll = 0; poll < kSyncPolls; ++poll) {
            delay_ms(kSyncPollMs);
            if (poll_byte(port)) {
                answered = true;
            }
            if (answered) {
                break;
            }
        }
        if ((s.last_byte & 0xF0) == 0xA0 || attempt >= kSyncAttempts) {
            break;
        }
    }
    s.mask_number = s.last_byte;
    kdl_dtr_off(port);
    if (!answered) {
        set_message("no response from E-PLIX");
        return kEplixNoResponse;
    }
    if ((s.mask_number & 0xF0) == 0xA0) {
        return kEplixOk;
    }
    set_message(format("received wrong E-PLIX Masknumber (0x%02X), expected 0xA0-0xAF",
                       unsigned{s.mask_number}));
    return kEplixWrongByte;
}

// Waits for the prompt (or acknowledgement) A5h. Returns 0 when it came, else the result code:
// time-out, or a wrong byte named by `wrong` (a format taking the byte received, A5h and
// `block`).
int await_prompt(int port, const char* wrong, int block = 0) {
    if (!EplixWaitByte(port)) {
        return kEplixTimeout;
    }
    if (state().last_byte != kPrompt) {
        set_message(format(wrong, unsigned{state().last_byte}, unsigned{kPrompt}, block));
        return kEplixWrongByte;
    }
    return kEplixOk;
}

// Announces block n (2 to 6) and sends it.
void send_numbered_block(int port, int n) {
    set_message(format("received prompt for BOT block %d, sending Botblock %d", n, n));
    EplixSendBlock(port, data::eplix_boot_blocks()[static_cast<std::size_t>(n)].bytes);
}

// Waits for the prompt for block n (2 to 6), then sends the block.
int prompt_and_send(int port, int n) {
    const int r = await_prompt(
        port, "received unknown character (0x%02X), expecting prompt (0x%02X) for BOT block %d", n);
    if (r == kEplixOk) {
        send_numbered_block(port, n);
    }
    return r;
}

// After block 2 the phone tests its RAM and answers with the prompt or with its error frame.
int check_ram_test(int port) {
    const EplixState& s = state();
    const std::size_t count = EplixReadResponse(port);
    if (count == 0) {
        return kEplixTimeout;
    }
    if (count == 1 && s.response[0] == kPrompt) {
        return kEplixOk;
    }
    if (count == kMemoryErrorLength && s.response[0] == kFrameLead && s.response[1] == kFrameLead &&
        s.response[2] == kFrameLead && s.response[3] == kMemoryErrorCount &&
        s.response[4] == kMemoryErrorMi && EplixResponseOk(count)) {
        switch (s.response[5]) {
            case kRamErrorFF:
                set_message("mobile memory error testing 0xFF");
                return kEplixMemoryError;
            case kRamErrorPattern:
                set_message("mobile memory error testing patterns");
                return kEplixMemoryError;
            case kRamError00:
                set_message("mobile memory error testing 0x00");
                return kEplixMemoryError;
            default:
                set_message("mobile reports an unknown error");
                return kEplixPhoneError;
        }
    }
    // Anything else is named byte by byte, as far as the text has room.
    std::string text =
        format("expecting prompt (0x%02X) for BOT block 3, received:", unsigned{kPrompt});
    for (std::size_t i = 0; i < count && text.size() < kHexListLimit; ++i) {
        text += format(" %02X", unsigned{s.response[i]});
    }
    set_message(text);
    return kEplixWrongByte;
}

// The rate switch between blocks 4 and 5: the switch block, then the handshake at the new rate.
// The link ends at the new rate when the phone took it, else at 57600.
int switch_rate(int port, int baud_index) {
    int r = await_prompt(port,
                         "received unknown character (0x%02X), expecting prompt (0x%02X) for BOT "
                         "block \"Switch Baudrate\"");
    if (r != kEplixOk) {
        return r;
    }
    EplixSendBlock(port, data::switch_baudrate_block(baud_index)->bytes);
    r = await_prompt(port,
                     "received unknown character (0x%02X), expecting ACK (0x%02X) for BOT block "
                     "\"Switch Baudrate\"");
    if (r != kEplixOk) {
        return r;
    }
    set_message("switching to higher baudrate");
    kdl_set_baud_index(port, baud_index);
    write_byte(port, kSwitch);
    if (!EplixWaitByte(port)) {
        return kEplixTimeout;
    }
    const bool taken = state().last_byte == kSwitch;
    kdl_set_baud_index(port, kBootBaudIndex);
    // The verdict goes at 57600; the phone echoes it.
    write_byte(port, taken ? kSwitch : kNoSwitch);
    if (!EplixWaitByte(port)) {
        return kEplixTimeout;
    }
    if (taken) {
        set_message(
            format("switching to higher baudrate %lu Baud o. k.", kdl_baud_of_index(baud_index)));
        kdl_set_baud_index(port, baud_index);
    } else {
        set_message(format("switching to higher baudrate bad, going on with %lu Baud", kBootBaud));
    }
    write_byte(port, kSwitch);
    return kEplixOk;
}

// EplixSendBlocks: blocks 1 to 6, the RAM test after block 2 and the rate switch after block 4.
int EplixSendBlocks(int port, int baud_index, int plus) {
    // The mask number was the prompt for block 1.
    const auto blocks = data::eplix_boot_blocks();  // block 1 of either kind, then 2 to 6
    if (plus != 0) {
        set_message("received prompt for BOT block 1, sending Botblock 1 (internal RAM)");
        EplixSendBlock(port, blocks[1].bytes);
    } else {
        set_message(
            "received prompt for BOT block 1, sending Botblock 1 (external or internal RAM)");
        EplixSendBlock(port, blocks[0].bytes);
    }
    int r = prompt_and_send(port, 2);
    if (r != kEplixOk || (r = check_ram_test(port)) != kEplixOk) {
        return r;
    }
    send_numbered_block(port, 3);
    if ((r = prompt_and_send(port, 4)) != kEplixOk) {
        return r;
    }
    if (baud_index >= kFirstSwitchIndex && baud_index <= kLastSwitchIndex &&
        (r = switch_rate(port, baud_index)) != kEplixOk) {
        return r;
    }
    if ((r = prompt_and_send(port, 5)) != kEplixOk) {
        return r;
    }
    return prompt_and_send(port, 6);
}

}  // namespace

int EplixBoot(int port, int baud_index, int plus) {
    EplixState& s = state();
    if (baud_index < kFirstSwitchIndex || baud_index > kLastSwitchIndex) {
        baud_index = kBootBaudIndex;
    }
    s.result = EplixStartCpu(port);
    if (s.result == kEplixOk) {
        s.result = EplixSendBlocks(port, baud_index, plus);
    }
    return s.result == kEplixOk ? 1 : 0;
}

int EplixBootOk(int port) {
    const EplixState& s = state();
    const std::size_t count = EplixReadResponse(port);
    return count == kBootReadyLength && s.response[4] == kBootReadyMi && EplixResponseOk(count) ? 1
                                                                                                : 0;
}

uint8_t EplixMaskNumber() {
    return state().mask_number;
}

int EplixResult() {
    return state().result;
}

const char* EplixMessage() {
    return state().message.data();
}

void reset_eplix_boot() {
    state() = EplixState{};
}

}  // namespace torv
