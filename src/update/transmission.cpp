#include "update/transmission.h"

#include <array>

#include "files/update_software.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "runtime/events.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "trace/trace.h"
#include "update/readback.h"
#include "update/state.h"
#include "update/steps.h"

namespace torv {
namespace {

constexpr int kExitCompressionRefused = 400;
constexpr int kExitUnknownSwType = 130;
constexpr int kExitMswNoAck = 81;
constexpr int kExitMswRefused = 82;
constexpr int kExitMswOverflow = 83;
constexpr int kExitMswOther = 84;
constexpr int kExitMswNoMemory = 8;
constexpr int kExitMswFileInfo = 13;
constexpr int kExitMswDestroyed = 86;
constexpr int kExitMswUnknown = 85;

constexpr uint16_t kCompressedTransfer = 3;
constexpr uint8_t kCompressionAccepted = 1;
// Trace record 261 carries this value when the mobile software is in.
constexpr int kMswAccepted = 10;

// Software types: data for the EEPROM simulation and for the voice memo end the update after
// their data; 7 and above are not known.
constexpr uint16_t kSwTypeEepromData = 1;
constexpr uint16_t kSwTypeVoiceMemo = 2;
constexpr uint16_t kSwTypeLastKnown = 6;

// The bytes of good records before a destroyed one, for phone_software_destroyed_after.
uint32_t g_bad_offset = 0;

// The transmission stopped because the phone began a block of its own (which was not an error
// block) instead of acknowledging a record: the mobile software is not all in the flash.
[[noreturn]] void transmission_unfinished(int port) {
    trace_write(trc::kMswSendResult, int{kSendPhoneBlock});
    (void)send_abort(port);
    report_exit<Msg::msw_send_unknown_error>(kStepModule, kInternalError, kExitMswUnknown);
}

// EEPROM-simulation and voice-memo data end the update here, before the new software could be
// switched on and its flash read back.
void note_unverified_end() {
    const LineQuality& line = transfer_line_quality();
    note_verification_plan(plan_verification(verify_mode(), false, false, true, line), line);
}

}  // namespace

int send_alignment_type(int port, uint16_t alignment_type) {
    std::array<uint8_t, 2> type{};
    put_le16(type, 0, alignment_type);
    return send_control_block(port, MI_ALIGNMENT_TYPE, type);
}

// The send result is dropped and no answer is awaited; the phone's verdict comes with
// MI_COMPRESSION_STATE, after the compression-on block. A rate of 115200 (1C200h) goes out as 00
// C2 01 00.
void send_compression_baud(int port, uint32_t baudrate) {
    std::array<uint8_t, 4> rate{};
    put_le32(rate, 0, baudrate);
    (void)send_control_block(port, MI_COMPRESSION_BAUD, rate);
}

int send_compression_on(int port, const XbiHeader& header) {
    // Fixed layout, words little-endian: word 1 in bytes 0-1, the two single bytes in 2 and 3,
    // then words 3, 4 and 5 from offsets 4, 6 and 8.
    std::array<uint8_t, 10> parameters{};
    put_le16(parameters, 0, header.compression_word1);
    parameters[2] = static_cast<uint8_t>(header.compression_byte1);
    parameters[3] = static_cast<uint8_t>(header.compression_byte2);
    put_le16(parameters, 4, header.compression_word3);
    put_le16(parameters, 6, header.compression_word4);
    put_le16(parameters, 8, header.compression_word5);
    return send_control_block(port, MI_COMPRESSION_ON, parameters);
}

void check_compression(int port, std::span<uint8_t> answer) {
    set_state(kStateCheckCompression);
    if (answer_data(answer)[0] == kCompressionAccepted) {
        return;
    }
    (void)send_abort(port);
    report_exit<Msg::compression_not_supported>(kStepModule, kOperatorError,
                                                kExitCompressionRefused);
}

int send_compression_end(int port) {
    return send_control_block(port, MI_COMPRESSION_END, {});
}

int send_mobile_software(int port, std::string_view software_path, uint16_t sw_type,
                         uint32_t block_total) {
    set_state(kStateSendMobileSoftware);
    event_step(RunStep::Transfer);
    event_transfer_line([] {
        const LineQuality& q = transfer_line_quality();
        return TransferLine{q.blocks_repeated, q.naks, q.answer_timeouts, q.uart_errors};
    });
    uart_flush_input(port);
    trace_write(trc::kMswTransferStart);
    show<Msg::phone_data_transmitting>();
    set_transfer_mode(kTransferMobileSoftware);
    const int r = SendMswData(port, software_path, block_total, nullptr, g_bad_offset);
    set_transfer_mode(kTransferControl);
    trace_line_quality();
    if (r != kSendMswOk) {
        return r;
    }
    switch (sw_type) {
        case kSwTypeEepromData:
            (void)send_abort(port);
            show<Msg::eesimu_stored>();
            note_unverified_end();
            report_exit(kStepModule, kNormalEnd, 0, nullptr);
        case kSwTypeVoiceMemo:
            (void)send_abort(port);
            show<Msg::voice_memo_stored>();
            note_unverified_end();
            report_exit(kStepModule, kNormalEnd, 0, nullptr);
        default:
            if (sw_type > kSwTypeLastKnown) {
                (void)send_abort(port);
                report_exit<Msg::software_type_unknown>(kStepModule, kInternalError,
                                                        kExitUnknownSwType);
            }
            trace_write(trc::kMswDone, kMswAccepted);
            return 0;
    }
}

void fail_mobile_software(int result) {
    trace_write(trc::kMswSendResult, result);
    end_for_send_failure(result, {kExitMswNoAck, kExitMswRefused, kExitMswOverflow, kExitMswOther});
    switch (result) {
        case kSendAcked:
        case kSendPhoneBlock:
            return;
        case kSendMswNoBuffer:
            report_exit<Msg::msw_no_memory>(kStepModule, kOperatorError, kExitMswNoMemory);
        case kSendMswFileInfoFailed:
            report_exit<Msg::file_info_init_error>(kStepModule, kInternalError, kExitMswFileInfo);
        case kSendMswDestroyedRecord:
            if (update_xbi_file_mode() == 1) {
                report_exit<Msg::phone_software_destroyed_after>(kStepModule, kOperatorError,
                                                                 kExitMswDestroyed, g_bad_offset);
            }
            report_exit<Msg::phone_software_defective>(kStepModule, kOperatorError,
                                                       kExitMswDestroyed);
        default:
            report_exit<Msg::msw_send_unknown_error>(kStepModule, kInternalError, kExitMswUnknown);
    }
}

void transmit_mobile_software(int port, std::span<uint8_t> answer, const XbiHeader& header,
                              std::string_view software_path, uint32_t block_total,
                              uint32_t baudrate) {
    // The send is an argument, so the block is out before await_answer starts and its result is
    // what fail_alignment receives.
    await_answer(port, answer, &on_phone_error, &fail_alignment, MI_NO_ANSWER,
                 send_alignment_type(port, header.alignment_type), kNoWait);
    // Any other compression type is sent as plain data, without a handshake or an end block.
    const bool compressed = header.compression_type == kCompressedTransfer;
    if (compressed) {
        send_compression_baud(port, baudrate);
        await_answer(port, answer, &on_phone_error, &fail_compression, MI_COMPRESSION_STATE,
                     send_compression_on(port, header), kAnswerWait);
        check_compression(port, answer);
        set_compression_display(true, header.compression_ratio);
    }
    // Kept in a variable because the result is needed twice: by the handler and by the check after
    // it.
    const int sent = send_mobile_software(port, software_path, header.sw_type, block_total);
    await_answer(port, answer, &on_phone_error, &fail_mobile_software, MI_NO_ANSWER, sent, kNoWait);
    // fail_mobile_software returns for this result, so without this check the run would go on as
    // if all records had arrived.
    if (sent == kSendPhoneBlock) {
        transmission_unfinished(port);
    }
    if (compressed) {
        await_answer(port, answer, &on_phone_error, &fail_compression, MI_NO_ANSWER,
                     send_compression_end(port), kNoWait);
    }
}

}  // namespace torv
