#include "link/protocol.h"

#include <algorithm>
#include <array>

#include "link/uart.h"
#include "runtime/events.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "runtime/timing.h"
#include "trace/trace.h"

namespace torv {
namespace {

constexpr const char* kSendrecModule = "pcboot\\sendrec";
constexpr const char* kTorvModule = "pcboot\\torv_c";

constexpr int kExitBadAnswerBlocks = 90;
constexpr int kExitUnexpectedMi = 91;
constexpr int kExitBadBlockStart = 126;
constexpr int kExitUnknownPhoneError = 999;

constexpr int kMaxRefusals = 10;
constexpr int kMaxTimeouts = 10;
constexpr int kAckWaitSeconds = 3;
// ack_timeout names the whole time the PC waited for an acknowledgement, rounded.
constexpr int kAckTimeoutShownSeconds = 20;
// After an early NAK the phone is still receiving the rest of the block; let it settle.
constexpr uint16_t kEarlyNakPauseMs = 310;
constexpr int kMaxBadAnswerBlocks = 10;
constexpr int kMaxInvalidWaitBytes = 10;
constexpr uint16_t kBadBlockPauseMs = 10;
constexpr int kLeadByteWaitSeconds = 6;
constexpr int kAnswerByteWaitSeconds = 1;
// wait_block_start prints a "." per second of waiting, except for the 10-second waits.
constexpr int kQuietWaitSeconds = 10;

// Mobile software: one progress line per 30 blocks (16 blocks of 64 bytes make a kilobyte), one
// EMV status report per 512 blocks.
constexpr uint32_t kProgressEvery = 30;
constexpr uint32_t kBlocksPerKilobyte = 16;
constexpr uint32_t kBlockBytes = 1024 / kBlocksPerKilobyte;
constexpr uint16_t kEmvReportEvery = 512;

constexpr uint8_t kPhoneErrorChecksumFinal = 0x86;

struct ProtocolState {
    int transfer_mode = kTransferControl;
    bool compression_display = false;
    uint16_t compression_ratio = 0;
    // Over the whole run.
    uint32_t nak_count = 0;
    uint32_t invalid_count = 0;
    // Mobile software (transfer mode 1).
    uint32_t progress = 0;
    uint16_t handed = 0;
    uint16_t refused = 0;
    uint16_t since_report = 0;
    uint16_t remaining = 0;
    // Invalid bytes seen by wait_block_start during the current await_answer call.
    int invalid_wait_bytes = 0;
    LineQuality line;
};

ProtocolState& state() {
    static ProtocolState s;
    return s;
}

bool mobile_software() {
    return state().transfer_mode == kTransferMobileSoftware;
}

// Adds the bytes the port's UART received with errors while the mobile software is sent.
class LineErrorCount {
public:
    explicit LineErrorCount(int port)
        : m_port(port), m_counting(mobile_software()), m_before(uart_line_errors(port)) {}
    ~LineErrorCount() {
        if (m_counting) {
            state().line.uart_errors += uart_line_errors(m_port) - m_before;
        }
    }
    LineErrorCount(const LineErrorCount&) = delete;
    LineErrorCount& operator=(const LineErrorCount&) = delete;

private:
    int m_port;
    bool m_counting;
    uint32_t m_before;
};

void show_progress(uint32_t total_blocks) {
    const ProtocolState& s = state();
    const uint32_t kilobytes = s.progress / kBlocksPerKilobyte;
    // Without a block total there is no percentage to show.
    const uint32_t percent = total_blocks == 0 ? 0 : s.progress * 100u / total_blocks;
    if (!s.compression_display) {
        print_progress(Progress::Transmission,
                       message<Msg::transmission_progress>(kilobytes, percent), percent);
        return;
    }
    // The header may carry no ratio; then there is nothing to estimate from.
    const int32_t decompressed = s.compression_ratio == 0
                                     ? static_cast<int32_t>(kilobytes)
                                     : static_cast<int32_t>(kilobytes) * 100 / s.compression_ratio;
    print_progress(Progress::Transmission,
                   message<Msg::transmission_progress_compressed>(kilobytes, decompressed, percent),
                   percent);
}

void send_emv_report() {
    ProtocolState& s = state();
    emv_message(kEmvStatus, s.handed, s.refused);
    s.since_report = 0;
}

bool emv_report_due() {
    const ProtocolState& s = state();
    return s.since_report >= kEmvReportEvery || s.remaining == 0;
}

// One byte of an answer block: a byte that does not come (or an overflowed ring) is taken as its
// low byte, so that the block fails its check.
// The next byte of an answer block, waited for its whole time: a wait counted in whole
// seconds of the clock could end between two bytes of a good block as a second passed.
uint8_t answer_byte(int port, int seconds) {
    return static_cast<uint8_t>(uart_get_byte_within(port, seconds));
}

void store(std::span<uint8_t> answer, std::size_t index, uint8_t value) {
    if (index < answer.size()) {
        answer[index] = value;
    }
}

}  // namespace

int send_control_block(int port, uint8_t mi, std::span<const uint8_t> data) {
    const std::size_t n = std::min<std::size_t>(data.size(), kMaxSendData);
    std::array<uint8_t, kMaxSendData + kFrameOverhead + 1> frame{};
    frame[0] = frame[1] = frame[2] = kBlockLead;
    frame[3] = static_cast<uint8_t>(n + 1);
    frame[4] = mi;
    std::copy_n(data.begin(), n, frame.begin() + 5);
    uint8_t check = 0;
    for (std::size_t i = 0; i < n + 5; ++i) {
        check ^= frame[i];
    }
    frame[n + 5] = check;
    trace_write_raw(trc::kControlBlockSent, std::span<const uint8_t>(frame).subspan(3, n + 2));
    return daten_senden(port, frame.data(), static_cast<uint32_t>(n + 6), 1, kOutputQuiet);
}

int send_abort(int port) {
    return send_control_block(port, MI_ABORT, {});
}

int daten_senden(int port, const uint8_t* data, uint32_t total_bytes, uint32_t total_blocks,
                 int output_mode) {
    ProtocolState& s = state();
    const LineErrorCount line_errors(port);
    if (output_mode == kOutputDot) {
        print(".");
    }
    uint32_t bytes_sent = 0;
    uint32_t blocks_sent = 0;
    const uint8_t* block = data;
    while (bytes_sent < total_bytes) {
        const uint32_t left = total_bytes - bytes_sent;
        // A block that runs past the end of the data cannot be sent as it stands.
        if (left <= 3 || uint32_t{block[3]} + kFrameOverhead > left) {
            show<Msg::send_internal_error>(static_cast<int>(kSendOther));
            return kSendOther;
        }
        const int length = block[3] + kFrameOverhead;
        if (mobile_software()) {
            ++s.handed;
            ++s.since_report;
            s.remaining = static_cast<uint16_t>(total_blocks - s.handed);
            ++s.progress;
            if (output_mode == kOutputProgress && s.progress % kProgressEvery == 0) {
                show_progress(total_blocks);
            }
        }
        const int r = send_block(port, block, length);
        switch (r) {
            case kSendAcked:
                if (mobile_software()) {
                    event_progress(RunStep::Transfer, uint64_t{s.progress} * kBlockBytes,
                                   uint64_t{total_blocks} * kBlockBytes);
                }
                if (mobile_software() && emv_report_due()) {
                    send_emv_report();
                    delay_ms(emv_wait_ms());
                }
                break;
            case kSendNoAck:
                show<Msg::ack_timeout>(kAckTimeoutShownSeconds);
                show<Msg::characters_sent>(bytes_sent);
                show<Msg::blocks_sent>(blocks_sent);
                return kSendNoAck;
            case kSendRefused:
                if (mobile_software()) {
                    emv_note_error();
                    ++s.refused;
                    if (emv_report_due()) {
                        send_emv_report();
                    }
                }
                // Under the EMV test a disturbed block is counted and passed over, so that the
                // test lab sees the whole transfer.
                if (emv_active() != 0 && mobile_software()) {
                    break;
                }
                show<Msg::block_refused_too_often>(blocks_sent, kMaxRefusals);
                return kSendRefused;
            case kSendOverflow:
                show<Msg::receive_buffer_overflow>(blocks_sent);
                return kSendOverflow;
            case kSendPhoneBlock:
                return kSendPhoneBlock;
            default:
                show<Msg::send_internal_error>(r);
                return kSendOther;
        }
        block += length;
        bytes_sent += static_cast<uint32_t>(length);
        ++blocks_sent;
    }
    if (output_mode == kOutputProgress) {
        show_progress(total_blocks);
    }
    return kSendAcked;
}

int send_block(int port, const uint8_t* block, int length) {
    ProtocolState& s = state();
    int answer = kNak;
    bool early_nak = false;
    int refusals = 0;
    int timeouts = 0;
    LineQuality& line = s.line;
    const bool counted = mobile_software();
    bool again = false;
    while (refusals < kMaxRefusals) {
        if (again && counted) {
            ++line.blocks_repeated;
        }
        again = true;
        // Under the EMV test of the mobile software one refusal ends the block.
        if (emv_active() != 0 && mobile_software()) {
            refusals = kMaxRefusals - 1;
        }
        for (int i = 0; i < length; ++i) {
            uart_put_byte(port, block[i]);
            // The phone may refuse the block before it has all of it, or start a block of its
            // own instead of listening: look at each byte as it comes.
            const int c = uart_get_byte(port);
            if (c == kNak) {
                early_nak = true;
                answer = kNak;
                delay_ms(kEarlyNakPauseMs);
                (void)uart_get_byte(port);
                break;
            }
            if (c == kBlockLead) {
                trace_write(trc::kPhoneBlockStart);
                return kSendPhoneBlock;
            }
        }
        trace_write(trc::kBlockSent, block[0], block[1], block[2], block[3]);
        if (!early_nak) {
            answer = uart_get_byte_wait(port, kAckWaitSeconds);
        }
        if (answer == kAck) {
            trace_write(trc::kAnswerAccepted, answer);
            return kSendAcked;
        }
        switch (answer) {
            case -1:
                // No answer: the phone may have lost a byte and still be waiting for the rest.
                trace_write(trc::kAckTimeout);
                ++timeouts;
                if (counted) {
                    ++line.answer_timeouts;
                }
                uart_flush_input(port);
                if (timeouts >= kMaxTimeouts) {
                    return kSendNoAck;
                }
                break;
            case -2:
                trace_write(trc::kReceiveOverflow);
                return kSendOverflow;
            case kNak:
                trace_write(trc::kNakReceived);
                ++refusals;
                ++s.nak_count;
                if (counted) {
                    ++line.naks;
                }
                uart_flush_input(port);
                early_nak = false;
                break;
            case kBlockLead:
                trace_write(trc::kPhoneBlockStart);
                return kSendPhoneBlock;
            default:
                // Noise instead of an answer: treat it as a refusal and send the block again.
                ++refusals;
                trace_write(trc::kInvalidAnswer, answer);
                ++s.invalid_count;
                uart_flush_input(port);
                break;
        }
    }
    return kSendRefused;
}

void await_answer(int port, std::span<uint8_t> answer, ErrorBlockHandler on_error,
                  FailureHandler on_failure, uint8_t expected, int send_result, int wait_seconds) {
    enum class State { Decide, Wait, Receive, Dispatch, Fail, Done };
    state().invalid_wait_bytes = 0;
    int tries = 0;
    State st = State::Decide;
    while (st != State::Done) {
        switch (st) {
            case State::Decide:
                if (send_result == kSendAcked) {
                    st = wait_seconds == 0 ? State::Done : State::Wait;
                } else if (send_result == kSendPhoneBlock) {
                    st = State::Receive;
                } else {
                    st = State::Fail;
                }
                break;
            case State::Wait:
                switch (wait_block_start(port, wait_seconds)) {
                    case kStartAgain:
                        // The phone is alive (ACK) or was told to repeat: the time starts afresh.
                        break;
                    case kStartNothing:
                        show<Msg::nothing_else_received>();
                        st = State::Fail;
                        break;
                    case kStartResyncFailed:
                        show<Msg::resync_failed>();
                        st = State::Fail;
                        break;
                    case kStartBlock:
                        st = State::Receive;
                        break;
                    default:
                        report_exit(kSendrecModule, kOperatorError, kExitBadBlockStart, nullptr);
                }
                break;
            case State::Receive:
                if (receive_control_block(port, answer) == 0) {
                    tries = 0;
                    st = State::Dispatch;
                    break;
                }
                // A damaged block: drop what is left of it and have the phone send it again.
                ++tries;
                delay_ms_traced(kBadBlockPauseMs);
                uart_flush_input(port);
                send_link_byte(port, kNak);
                if (tries < kMaxBadAnswerBlocks) {
                    st = State::Wait;
                    break;
                }
                if (answer[kAnswerMi] != kBlockLead) {
                    show<Msg::control_block_receive_error>(unsigned{answer[kAnswerMi]},
                                                           unsigned{answer[kAnswerCount]});
                }
                report_exit(kSendrecModule, kOperatorError, kExitBadAnswerBlocks, nullptr);
            case State::Dispatch:
                dispatch_answer(port, on_error, answer, expected);
                st = State::Done;
                break;
            case State::Fail:
                // After a good send the handler sees 0: the answer, not the send, failed.
                on_failure(send_result);
                st = State::Done;
                break;
            case State::Done:
                break;
        }
    }
}

int wait_block_start(int port, int seconds) {
    ProtocolState& s = state();
    trace_write(trc::kWaitBlockStart, seconds);
    int reads = 0;
    for (;;) {
        const int c = uart_get_byte_wait(port, 1);
        ++reads;
        if (seconds != kQuietWaitSeconds) {
            print(".");
        }
        // An overflowed ring delivers nothing more until the port is opened again: nothing
        // arrives, as with a time-out.
        if (c < 0) {
            if (reads < seconds) {
                continue;
            }
            return kStartNothing;
        }
        if (c == kAck) {
            return kStartAgain;
        }
        if (c == kBlockLead) {
            return kStartBlock;
        }
        // Noise on the line: refuse it and look for the next block start.
        send_link_byte(port, kNak);
        uart_flush_input(port);
        show<Msg::invalid_character_received>(c);
        ++s.invalid_wait_bytes;
        return s.invalid_wait_bytes > kMaxInvalidWaitBytes ? kStartResyncFailed : kStartAgain;
    }
}

int receive_control_block(int port, std::span<uint8_t> answer) {
    uint8_t check = kBlockLead;
    for (int i = 1; i < kFrameLeadBytes; ++i) {
        const int c = uart_get_byte_within(port, kLeadByteWaitSeconds);
        if (c != kBlockLead) {
            trace_write(trc::kAnswerSyncBad);
            store(answer, kAnswerMi, kBlockLead);
            return 1;
        }
        check ^= kBlockLead;
    }
    const uint8_t length = answer_byte(port, kAnswerByteWaitSeconds);
    check ^= length;
    const auto n = static_cast<uint8_t>(length - 1);
    store(answer, kAnswerCount, n);
    const uint8_t mi = answer_byte(port, kAnswerByteWaitSeconds);
    store(answer, kAnswerMi, mi);
    check ^= mi;
    if (n > kMaxAnswerData) {
        return 1;
    }
    trace_write(trc::kAnswerBlock, n, mi);
    std::array<uint8_t, kMaxAnswerData> data{};
    for (int i = 0; i < n; ++i) {
        data[i] = answer_byte(port, kAnswerByteWaitSeconds);
        store(answer, kAnswerData + i, data[i]);
        check ^= data[i];
    }
    trace_write_raw(trc::kAnswerBlockData, std::span<const uint8_t>(data.data(), n));
    const uint8_t received = answer_byte(port, kAnswerByteWaitSeconds);
    if (received == check) {
        return 0;
    }
    trace_write(trc::kAnswerCheckBad, check, received);
    return 1;
}

void dispatch_answer(int port, ErrorBlockHandler on_error, std::span<uint8_t> answer,
                     uint8_t expected) {
    const uint8_t mi = answer[kAnswerMi];
    const uint8_t n = answer[kAnswerCount];
    const std::span<uint8_t> data =
        answer.subspan(kAnswerData, std::min<std::size_t>(n, answer.size() - kAnswerData));
    if ((expected == MI_NO_ANSWER || expected == MI_GREETING) && mi != MI_ERROR) {
        return;
    }
    send_link_byte(port, kAck);
    if (mi == expected) {
        return;
    }
    if (mi == MI_ERROR) {
        on_error(port, answer);
        return;
    }
    if (mi == MI_TEXT) {
        for (const uint8_t c : data) {
            print("%c", c);
        }
        return;
    }
    show<Msg::control_block_mi_invalid>(unsigned{mi});
    if (n > 0) {
        show<Msg::answer_data_label>();
        for (const uint8_t c : data) {
            print("%2X ", unsigned{c});
        }
    }
    trace_write(trc::kUnexpectedMi, unsigned{mi});
    report_exit(kSendrecModule, kOperatorError, kExitUnexpectedMi, nullptr);
}

void send_link_byte(int port, uint8_t byte) {
    uart_put_byte(port, byte);
    trace_write(trc::kLinkByteSent, unsigned{byte});
}

void on_phone_error(int port, std::span<uint8_t> answer) {
    const uint8_t n = answer[kAnswerCount];
    // An error block without even its code byte says nothing: an unknown error.
    const uint8_t code = n > 0 && answer.size() > kAnswerData ? answer[kAnswerData] : 0;
    if (code != kPhoneErrorChecksumFinal) {
        (void)send_abort(port);
    }
    std::span<const uint8_t> info;
    if (n > 1 && answer.size() > kAnswerData + 1) {
        info = std::span<const uint8_t>(answer).subspan(
            kAnswerData + 1, std::min<std::size_t>(n - 1, answer.size() - kAnswerData - 1));
    }
    const uint16_t r = decode_phone_error(code, info);
    if (r > 1000) {
        report_exit(kTorvModule, kOperatorError, r, nullptr);
    }
    report_exit<Msg::unknown_error_terminated>(kTorvModule, kInternalError, kExitUnknownPhoneError);
}

void set_transfer_mode(int mode) {
    state().transfer_mode = mode;
}

int transfer_mode() {
    return state().transfer_mode;
}

void set_compression_display(bool on, uint16_t ratio_percent) {
    state().compression_display = on;
    state().compression_ratio = ratio_percent;
}

const LineQuality& transfer_line_quality() {
    return state().line;
}

void trace_line_quality() {
    const LineQuality& q = state().line;
    trace_write(trc::kLineQuality, q.blocks_repeated, q.naks, q.answer_timeouts, q.uart_errors);
}

void trace_link_counters() {
    trace_write(trc::kLinkCounters, state().nak_count, state().invalid_count);
}

uint32_t link_nak_count() {
    return state().nak_count;
}

uint32_t link_invalid_count() {
    return state().invalid_count;
}

void reset_protocol() {
    state() = {};
}

}  // namespace torv
