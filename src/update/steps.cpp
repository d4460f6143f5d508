#include "update/steps.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "files/boot_families.h"
#include "files/memory.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "runtime/events.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "service/phone_checks.h"
#include "trace/trace.h"
#include "update/completion.h"
#include "update/flash.h"
#include "update/readback.h"
#include "update/state.h"
#include "update/transmission.h"

namespace torv {
namespace {

constexpr int kExitTswNoAck = 71;
constexpr int kExitTswRefused = 72;
constexpr int kExitTswOverflow = 73;
constexpr int kExitTswOther = 74;
constexpr int kExitTswUnknown = 75;
constexpr int kExitEotTsw = 124;
constexpr int kExitFlashCode = 127;
constexpr int kExitFlashSize = 35;
constexpr int kExitTestArea = 36;
constexpr int kExitEraseFlash = 37;
constexpr int kExitEraseArea = 38;
constexpr int kExitSwInfoRequest = 140;
constexpr int kExitTransfer = 85;
constexpr int kExitNoSwInfo = 142;
constexpr int kExitOlderSoftware = 143;
constexpr int kExitOtherProject = 144;
constexpr int kExitDiffBase = 145;
constexpr int kExitSplitId = 222;

// The map information goes in chunks of at most this many bytes, after a block with its length.
constexpr std::size_t kMapInfoChunk = 62;
// The byte of the last end block: no more map information.
constexpr uint8_t kMapInfoDone = 0xFF;
// The byte of the first end block when there was no chunk to take it from.
constexpr uint8_t kMapInfoEmpty = 0x00;

// The link timings a multitasking host needs.
constexpr uint8_t kTimingA = 200;
constexpr uint8_t kTimingB = 30;

// The software-information answer: date, time, project name, version.
constexpr std::size_t kSwInfoDate = 0;
constexpr std::size_t kSwInfoTime = 8;
constexpr std::size_t kSwInfoProject = 16;
constexpr std::size_t kSwInfoVersion = 32;
constexpr std::size_t kDateLength = 8;
constexpr std::size_t kProjectLength = 16;

// The split identifier's answer buffer, and where the identifier stands in its data.
constexpr std::size_t kSplitIdBuffer = 66;
constexpr std::size_t kSplitIdAt = 4;

// Software types.
constexpr uint16_t kSwTypeDiff = 6;

int g_xbi_file_mode = 1;

bool all_ff(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// A field of the answer as a zero-terminated text.
template <std::size_t N>
std::array<char, N + 1> answer_text(std::span<const uint8_t> d, std::size_t at) {
    std::array<char, N + 1> text{};
    for (std::size_t i = 0; i < N; ++i) {
        text[i] = at + i < d.size() ? static_cast<char>(d[at + i]) : '\xFF';
    }
    return text;
}

// A byte of the answer; one the phone did not send reads as FFh, "no information".
uint8_t answer_byte(std::span<const uint8_t> d, std::size_t at) {
    return at < d.size() ? d[at] : 0xFF;
}

[[noreturn]] void no_sw_info() {
    report_exit<Msg::software_info_unavailable>(kCheckModule, kOperatorError, kExitNoSwInfo);
}

void request_sw_info(int port, std::span<uint8_t> answer) {
    // Bytes the phone does not send stay FFh: no information.
    std::fill(answer.begin(), answer.end(), 0xFF);
    await_answer(port, answer, &on_phone_error, &fail_sw_info, MI_SW_INFO,
                 send_control_block(port, MI_GIVE_SW_INFO, {}), kAnswerWait);
}

// The update software went out only in part: the phone began a block of its own (which was not
// an error block) in the middle of it. Its loader must not start what it has.
[[noreturn]] void update_software_unfinished() {
    report_exit<Msg::send_unknown_error>(kStepModule, kInternalError, kExitTswUnknown);
}

}  // namespace

int update_xbi_file_mode() {
    return g_xbi_file_mode;
}

void set_update_xbi_file_mode(int mode) {
    g_xbi_file_mode = mode;
}

void put_le16(std::span<uint8_t> out, std::size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(std::span<uint8_t> out, std::size_t at, uint32_t value) {
    put_le16(out, at, static_cast<uint16_t>(value));
    put_le16(out, at + 2, static_cast<uint16_t>(value >> 16));
}

void put_be32(std::span<uint8_t> out, std::size_t at, uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

std::span<uint8_t> answer_data(std::span<uint8_t> answer) {
    return answer.subspan(kAnswerData);
}

int failure_exit_code(int result) {
    return result == kSendAcked ? kSendNoAck : result;
}

void end_for_send_failure(int result, const SendFailureExits& exits) {
    switch (result) {
        case kSendNoAck:
            report_exit(kStepModule, kOperatorError, exits.no_ack, nullptr);
        case kSendRefused:
            report_exit(kStepModule, kOperatorError, exits.refused, nullptr);
        case kSendOverflow:
            report_exit(kStepModule, kInternalError, exits.overflow, nullptr);
        case kSendOther:
            report_exit(kStepModule, kInternalError, exits.other, nullptr);
        default:
            return;
    }
}

void fail_update_software(int result) {
    if (result == kSendAcked || result == kSendPhoneBlock) {
        return;
    }
    end_for_send_failure(result, {kExitTswNoAck, kExitTswRefused, kExitTswOverflow, kExitTswOther});
    update_software_unfinished();
}

void fail_eot_tsw(int) {
    report_exit<Msg::tsw_eot_failed>(kStepModule, kInternalError, kExitEotTsw);
}

void fail_map_info(int result) {
    print_text("\nadd. mapping info fails ...");
    report_exit(kStepModule, kInternalError, failure_exit_code(result), nullptr);
}

void fail_flash_code(int) {
    report_exit<Msg::flash_code_request_failed>(kStepModule, kInternalError, kExitFlashCode);
}

void fail_flash_size(int result) {
    report_exit<Msg::flash_size_not_acked>(kStepModule, kInternalError, kExitFlashSize, result);
}

void fail_test_area(int result) {
    report_exit<Msg::test_area_not_acked>(kStepModule, kInternalError, kExitTestArea, result);
}

void fail_erase_flash(int result) {
    report_exit<Msg::erase_flash_not_acked>(kStepModule, kInternalError, kExitEraseFlash, result);
}

void fail_erase_area(int result) {
    report_exit<Msg::erase_area_not_acked>(kStepModule, kInternalError, kExitEraseArea, result);
}

void fail_sw_info(int) {
    report_exit<Msg::software_info_request_error>(kCheckModule, kInternalError, kExitSwInfoRequest);
}

void fail_transfer(int) {
    report_exit<Msg::msw_send_unknown_error>(kStepModule, kInternalError, kExitTransfer);
}

void fail_alignment(int result) {
    report_exit<Msg::alignment_type_failed>(kStepModule, kInternalError, failure_exit_code(result));
}

void fail_compression(int result) {
    report_exit<Msg::compression_no_answer>(kStepModule, kInternalError, failure_exit_code(result));
}

int send_update_software(int port, uint8_t update_divisor, const TswImage& tsw, int test_sw_given) {
    set_state(kStateSendUpdateSoftware);
    event_step(RunStep::UpdateSoftware);
    uart_set_divisor(port, update_divisor);
    // The loader greeted at the boot rate and listens at the update rate: the go-ahead.
    send_link_byte(port, kAck);
    show<Msg::update_software_sending>();
    uart_flush_input(port);
    set_transfer_mode(kTransferUpdateSoftware);
    const int r = daten_senden(port, tsw.data, tsw.bytes, tsw.records, kOutputQuiet);
    if (r == kSendAcked && test_sw_given != 0) {
        TswFree(tsw.data);
    }
    set_transfer_mode(kTransferControl);
    return r;
}

int send_map_info(int port, std::span<const uint8_t> map_info) {
    // Only an error block can come back here; it is received into a buffer of the step's own.
    std::array<uint8_t, kAnswerBufferSize> answer{};
    std::array<uint8_t, 2> length{};
    put_le16(length, 0, static_cast<uint16_t>(map_info.size()));
    await_answer(port, answer, &on_phone_error, &fail_map_info, MI_NO_ANSWER,
                 send_control_block(port, MI_MAP_INFO_START, length), kNoWait);
    uint8_t first_of_last = kMapInfoEmpty;
    for (std::size_t at = 0; at < map_info.size(); at += kMapInfoChunk) {
        const std::span<const uint8_t> chunk =
            map_info.subspan(at, std::min(kMapInfoChunk, map_info.size() - at));
        first_of_last = chunk[0];
        await_answer(port, answer, &on_phone_error, &fail_map_info, MI_NO_ANSWER,
                     send_control_block(port, MI_MAP_INFO_DATA, chunk), kNoWait);
    }
    const uint8_t end[] = {first_of_last};
    await_answer(port, answer, &on_phone_error, &fail_map_info, MI_NO_ANSWER,
                 send_control_block(port, MI_MAP_INFO_END, end), kNoWait);
    const uint8_t done[] = {kMapInfoDone};
    (void)send_control_block(port, MI_MAP_INFO_END, done);
    return 0;
}

void adapt_timings(int port, int host_kind) {
    set_state(kStateAdaptTimings);
    if (host_kind == 1) {
        return;
    }
    trace_write(trc::kTimingAdjust, int{kTimingA});
    const uint8_t a[] = {kTimingA};
    const uint8_t b[] = {kTimingB};
    (void)send_control_block(port, MI_SET_TIMING_A, a);
    (void)send_control_block(port, MI_SET_TIMING_B, b);
}

void compare_sw_info(const XbiHeader& header, std::span<const uint8_t> d) {
    const auto phone_date = answer_text<kDateLength>(d, kSwInfoDate);
    trace_write(trc::kSwDates, phone_date.data(), header.sw_date);
    if (all_ff(std::span(reinterpret_cast<const uint8_t*>(phone_date.data()), kDateLength))) {
        no_sw_info();
    }
    for (const std::size_t i : {0, 1, 3, 4, 6, 7}) {
        if (!is_digit(static_cast<uint8_t>(phone_date[i]))) {
            no_sw_info();
        }
    }
    if (sw_date_older(header.sw_date, phone_date.data()) != 0) {
        report_exit<Msg::older_date_refused>(kCheckModule, kOperatorError, kExitOlderSoftware,
                                             header.sw_date, phone_date.data());
    }
    const auto phone_name = answer_text<kProjectLength>(d, kSwInfoProject);
    trace_write(trc::kProjectNames, phone_name.data(), header.mobile);
    if (all_ff(std::span(reinterpret_cast<const uint8_t*>(phone_name.data()), kProjectLength))) {
        no_sw_info();
    }
    if (project_names_equivalent(phone_name.data(), header.mobile) == 0) {
        report_exit<Msg::other_phone_type_refused>(kCheckModule, kOperatorError, kExitOtherProject,
                                                   header.mobile, phone_name.data());
    }
    const uint8_t phone_version = answer_byte(d, kSwInfoVersion);
    trace_write(trc::kSwVersions, int{phone_version}, header.svn);
    if (phone_version == 0xFF) {
        no_sw_info();
    }
    if (header.svn < phone_version) {
        report_exit<Msg::older_version_refused>(kCheckModule, kOperatorError, kExitOlderSoftware,
                                                header.svn, int{phone_version});
    }
}

void compare_diff_base(const XbiHeader& header, std::span<const uint8_t> d) {
    const auto phone_date = answer_text<kDateLength>(d, kSwInfoDate);
    const auto phone_time = answer_text<kDateLength>(d, kSwInfoTime);
    trace_write(trc::kSwDates, phone_date.data(), header.text59a);
    if (all_ff(std::span(reinterpret_cast<const uint8_t*>(phone_date.data()), kDateLength))) {
        no_sw_info();
    }
    if (std::memcmp(header.text59a, phone_date.data(), kDateLength) != 0 ||
        std::memcmp(header.text59b, phone_time.data(), kDateLength) != 0) {
        report_exit<Msg::diff_software_mismatch>(kCheckModule, kOperatorError, kExitDiffBase);
    }
}

void check_split_id(int port, const XbiHeader& header, std::span<uint8_t> answer) {
    std::array<uint8_t, kSplitIdBuffer> id_answer{};
    std::array<uint8_t, 8> addresses{};
    put_le32(addresses, 0, header.split_id_address);
    put_le32(addresses, 4, header.split_id_address + 4);
    await_answer(port, id_answer, &on_phone_error, &fail_transfer, MI_SPLIT_ID,
                 send_control_block(port, MI_GIVE_SPLIT_ID, addresses), kAnswerWait);
    await_answer(port, answer, &on_phone_error, &fail_transfer, MI_SPLIT_ID_END, kSendAcked,
                 kAnswerWait);
    const uint8_t* id = id_answer.data() + kAnswerData + kSplitIdAt;
    const uint32_t phone_id = (uint32_t{id[0]} << 24) | (uint32_t{id[1]} << 16) |
                              (uint32_t{id[2]} << 8) | uint32_t{id[3]};
    if (phone_id != header.split_id) {
        show<Msg::split_id_mismatch>(header.split_id, phone_id);
        report_exit<Msg::aborting>(kCheckModule, kOperatorError, kExitSplitId);
    }
}

void run_update_steps(const UpdateRun& run) {
    const int port = run.port;
    const std::span<uint8_t> answer = run.answer;
    const XbiHeader& header = *run.header;
    const Settings& settings = *run.settings;
    set_update_xbi_file_mode(run.xbi_file_mode);
    set_verify_mode(settings.verify);

    // The update software, and its end block: the loader starts it, and it reports.
    const int tsw_sent =
        send_update_software(port, run.update_divisor, run.tsw, settings.test_sw_given);
    await_answer(port, answer, &on_phone_error, &fail_update_software, MI_NO_ANSWER, tsw_sent,
                 kNoWait);
    if (tsw_sent == kSendPhoneBlock) {
        update_software_unfinished();
    }
    await_answer(port, answer, &on_phone_error, &fail_eot_tsw, MI_TSW_RUNNING, SendEndRecord(port),
                 kAnswerWait);

    if (header.add_map_info_complete != 0) {
        const std::size_t count =
            std::min<std::size_t>(header.add_map_info_size, header.add_map_info.size());
        send_map_info(port, std::span(header.add_map_info.data(), count));
    }

    // The flash: which chip, and enough of it.
    if (settings.simulate_given != 0) {
        send_flash_simulation(port, static_cast<uint16_t>(settings.simulate_flash),
                              static_cast<uint16_t>(settings.with_flash));
    }
    await_answer(port, answer, &on_phone_error, &fail_flash_code, MI_FLASH_CODE,
                 request_flash_code(port, settings.we_typ), kAnswerWait);
    check_flash_code(port, answer, run.boot_family);
    await_answer(port, answer, &on_phone_error, &fail_flash_size, MI_FLASH_SIZE,
                 request_flash_size(port), kAnswerWait);
    check_flash_size(port, answer, header.flash_size_needed);

    adapt_timings(port, run.host_kind);

    // The software in the phone, where the file depends on it.
    if (run.xbi_file_mode == 1 && header.sw_type == kSwTypeDiff) {
        request_sw_info(port, answer);
        compare_diff_base(header, answer_data(answer));
    } else if (run.xbi_file_mode == 0 && boot_family_row(run.boot_family).appended_sw_info_check) {
        request_sw_info(port, answer);
        compare_sw_info(header, answer_data(answer));
    }
    if (is_split_software(header)) {
        check_split_id(port, header, answer);
    }

    // The erase; split software of type 4 goes into flash that is kept.
    if (header.sw_type != kSwTypeSplit) {
        const EraseMethod method = choose_erase_method(header.erase_areas);
        emv_message(kEmvMswBegin);
        if (method == EraseMethod::TestAndEraseAreas) {
            test_and_erase_areas(port, header.erase_areas, answer);
        } else {
            erase_flash(port, answer);
        }
        emv_message(kEmvMswEnd);
    }

    transmit_mobile_software(port, answer, header, run.software_path, run.block_total,
                             static_cast<uint32_t>(settings.baudrate));
    complete_update(port, answer, header, run.no_patch, settings.switch_on != 0, run.boot_family,
                    run.software_path);
}

void reset_update_steps() {
    g_xbi_file_mode = 1;
}

}  // namespace torv
