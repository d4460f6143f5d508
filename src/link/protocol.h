#pragma once

// The block protocol of the update link. The PC sends framed blocks and the phone acknowledges
// each with one byte (ACK, or NAK to have it again); requests are answered by control blocks from
// the phone, which the PC acknowledges in turn.
//
// Frame (both directions): three lead bytes (FFh FFh FFh for a control block), L, L body bytes,
// and a check byte that is the XOR of every byte before it. A control block's body is its message
// identifier (MI) and N = L - 1 data bytes. Every operation takes the port index of the phone link.

#include <cstdint>
#include <span>

namespace torv {

// Single bytes on the link.
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kNak = 0x15;
inline constexpr uint8_t kBlockLead = 0xFF;

// Frame layout.
inline constexpr int kFrameLeadBytes = 3;
inline constexpr int kFrameOverhead = 5;  // lead bytes, L, check byte
// The most data bytes a control block sent by the PC can carry, so that N + 1 fits the L byte.
inline constexpr int kMaxSendData = 254;
// The most data bytes accepted in an answer block; a longer one is refused.
inline constexpr int kMaxAnswerData = 66;
// Answer buffer: byte 0 the MI, byte 1 N, bytes 2.. the data.
inline constexpr int kAnswerMi = 0;
inline constexpr int kAnswerCount = 1;
inline constexpr int kAnswerData = 2;
inline constexpr int kAnswerBufferSize = kAnswerData + kMaxAnswerData;

// Message identifiers. The comment names the direction and, for requests, the answer awaited.
inline constexpr uint8_t MI_STATISTICS = 0x00;         // phone: update statistics
inline constexpr uint8_t MI_EOT = 0x04;                // PC: end block; answer 31h or 00h
inline constexpr uint8_t MI_ERROR = 0x18;              // phone: error code, information bytes
inline constexpr uint8_t MI_TEXT = 0x20;               // phone: characters to print
inline constexpr uint8_t MI_GIVE_FLASH_SIZE = 0x21;    // PC; answer MI_FLASH_SIZE
inline constexpr uint8_t MI_FLASH_SIZE = 0x22;         // phone
inline constexpr uint8_t MI_TSW_RUNNING = 0x31;        // phone: the update software runs
inline constexpr uint8_t MI_GIVE_FLASH_CODE = 0x32;    // PC: write-enable type; MI_FLASH_CODE
inline constexpr uint8_t MI_FLASH_CODE = 0x33;         // phone
inline constexpr uint8_t MI_SIMULATE_FLASH = 0x34;     // PC: two flash codes LE16; no answer
inline constexpr uint8_t MI_GIVE_FLASH_LIST = 0x35;    // PC; answer MI_FLASH_LIST
inline constexpr uint8_t MI_FLASH_LIST = 0x36;         // phone
inline constexpr uint8_t MI_ERASE_FLASH = 0x50;        // PC: 10h; answer MI_ERASE_INFO
inline constexpr uint8_t MI_ERASE_INFO = 0x51;         // phone
inline constexpr uint8_t MI_TEST_AREA = 0x53;          // PC: start, end BE32; MI_TEST_AREA_RESULT
inline constexpr uint8_t MI_TEST_AREA_RESULT = 0x54;   // phone
inline constexpr uint8_t MI_ERASE_FLASH_AREA = 0x55;   // PC: two block numbers; MI_AREA_ERASED
inline constexpr uint8_t MI_AREA_ERASED = 0x56;        // phone
inline constexpr uint8_t MI_COMPRESSION_ON = 0x80;     // PC: 10 bytes; MI_COMPRESSION_STATE
inline constexpr uint8_t MI_COMPRESSION_STATE = 0x81;  // phone
inline constexpr uint8_t MI_COMPRESSION_END = 0x82;    // PC; no answer
inline constexpr uint8_t MI_COMPRESSION_BAUD = 0x90;   // PC: baud rate LE32; no answer
inline constexpr uint8_t MI_MAP_INFO_START = 0x94;     // PC: length LE16; no answer
inline constexpr uint8_t MI_MAP_INFO_DATA = 0x95;      // PC: 1..62 bytes; no answer
inline constexpr uint8_t MI_MAP_INFO_END = 0x96;       // PC: 1 byte; no answer
inline constexpr uint8_t MI_ALIGNMENT_TYPE = 0xA0;     // PC: LE16; no answer
inline constexpr uint8_t MI_GIVE_SW_INFO = 0xC2;       // PC; answer MI_SW_INFO
inline constexpr uint8_t MI_SW_INFO = 0xC3;            // phone
inline constexpr uint8_t MI_GIVE_SPLIT_ID = 0xC8;      // PC: two addresses LE32; MI_SPLIT_ID
inline constexpr uint8_t MI_SPLIT_ID = 0xC9;           // phone, then MI_SPLIT_ID_END
inline constexpr uint8_t MI_SPLIT_ID_END = 0xCA;       // phone
inline constexpr uint8_t MI_SPLIT_VALUES = 0xCE;       // PC: four LE32; MI_SPLIT_VALUES_DONE
inline constexpr uint8_t MI_SPLIT_VALUES_DONE = 0xCF;  // phone
inline constexpr uint8_t MI_SET_TIMING_A = 0xD0;       // PC: C8h; no answer
inline constexpr uint8_t MI_SET_TIMING_B = 0xD2;       // PC: 1Eh; no answer
inline constexpr uint8_t MI_ABORT = 0xF0;              // PC: before every abnormal end
// Expected-MI markers of await_answer: with either, any block but an error block is taken
// without acknowledgement.
inline constexpr uint8_t MI_NO_ANSWER = 0x66;  // no answer block expected
inline constexpr uint8_t MI_GREETING = 0x01;   // the boot-strap loader's greeting

// Send results of send_block, daten_senden and send_control_block, handed unchanged to a step's
// failure handler.
enum SendResult : int {
    kSendAcked = 0,          // every block acknowledged
    kSendNoAck = 1,          // no acknowledgement in time
    kSendRefused = 2,        // a block refused ten times
    kSendOverflow = 3,       // the receive ring overflowed
    kSendOther = 4,          // any other outcome
    kSendPhoneBlock = 0xFF,  // the phone began a block of its own
};

// Results of wait_block_start.
enum BlockStart : int {
    kStartAgain = 0,         // an ACK or a refused byte: wait again
    kStartNothing = 1,       // nothing arrived in time
    kStartResyncFailed = 2,  // more than ten invalid bytes in one await_answer
    kStartBlock = 0xFF,      // a block starts
};

// Output modes of daten_senden.
enum OutputMode : int {
    kOutputQuiet = 0,
    kOutputDot = 1,       // one "." per call
    kOutputProgress = 2,  // progress lines (transmission_progress and its compressed twin)
};

// Transfer modes: only the mobile software changes how blocks are sent.
enum TransferMode : int {
    kTransferControl = 0,
    kTransferMobileSoftware = 1,
    kTransferUpdateSoftware = 2,
};

// Called with the answer buffer when the phone sends an error block.
using ErrorBlockHandler = void (*)(int port, std::span<uint8_t> answer);
// A step's failure handler: called with the send result (0 when the send succeeded but the answer
// did not come). It usually ends the run; when it returns, await_answer returns too.
using FailureHandler = void (*)(int send_result);

// Sends one control block: MI and `data` (at most kMaxSendData bytes).
[[nodiscard]] int send_control_block(int port, uint8_t mi, std::span<const uint8_t> data);
int send_abort(int port);

// Sends the framed blocks of `data` (`total_bytes` bytes) one by one. `total_blocks` is the
// transfer's whole block count (for the progress percentage and the EMV reports). Prints its own
// failure messages.
[[nodiscard]] int daten_senden(int port, const uint8_t* data, uint32_t total_bytes,
                               uint32_t total_blocks, int output_mode);
// Sends one framed block and waits for its acknowledgement, with up to ten refusals and ten
// time-outs of 3 s each.
[[nodiscard]] int send_block(int port, const uint8_t* block, int length);

// Waits for and handles the phone's answer to a send: the answer block with the `expected` MI
// (acknowledged, left in `answer`), an error block (`on_error`), a text block (printed). Failures
// go to `on_failure` with the send result; ten bad blocks in a row (exit 90) and an unexpected MI
// (exit 91) end the run. `wait_seconds` 0: no answer block is awaited. `answer` must hold at least
// two bytes; data beyond its size is checked but not stored.
void await_answer(int port, std::span<uint8_t> answer, ErrorBlockHandler on_error,
                  FailureHandler on_failure, uint8_t expected, int send_result, int wait_seconds);
[[nodiscard]] int wait_block_start(int port, int seconds);
// After the first FFh: receives the rest of a control block into `answer`. 0 good, 1 bad.
[[nodiscard]] int receive_control_block(int port, std::span<uint8_t> answer);
void dispatch_answer(int port, ErrorBlockHandler on_error, std::span<uint8_t> answer,
                     uint8_t expected);
// One byte on the link, traced.
void send_link_byte(int port, uint8_t byte);

// The error-block handler of every step: aborts the update (unless the code is 86h), explains the
// phone's error and ends the run with 1000 + code.
[[noreturn]] void on_phone_error(int port, std::span<uint8_t> answer);

void set_transfer_mode(int mode);
[[nodiscard]] int transfer_mode();
// From now on the progress lines show the decompressed size estimated from `ratio_percent`.
void set_compression_display(bool on, uint16_t ratio_percent);

// What the line did while the mobile software went over it: a line on which a block had to be
// sent again, an answer did not come or the PC's UART received a byte with a parity or framing
// error is in doubt, since two errors in one block can pass its check byte.
struct LineQuality {
    uint32_t blocks_repeated = 0;  // blocks sent again (after a NAK, a time-out or noise)
    uint32_t naks = 0;             // blocks refused with NAK
    uint32_t answer_timeouts = 0;  // blocks without an answer within 3 s
    uint32_t uart_errors = 0;      // bytes received with a parity or framing error

    [[nodiscard]] bool in_doubt() const {
        return blocks_repeated != 0 || naks != 0 || answer_timeouts != 0 || uart_errors != 0;
    }
};
[[nodiscard]] const LineQuality& transfer_line_quality();
// The counters to the trace (record 317).
void trace_line_quality();

// Trace record 525: NAK answers and other invalid answers over the whole run.
void trace_link_counters();
[[nodiscard]] uint32_t link_nak_count();
[[nodiscard]] uint32_t link_invalid_count();

void reset_protocol();

}  // namespace torv
