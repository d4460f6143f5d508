#include "update/completion.h"

#include <algorithm>
#include <string>
#include <vector>

#include "files/update_software.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "runtime/events.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "runtime/timing.h"
#include "service/phone_tests.h"
#include "trace/trace.h"
#include "update/readback.h"
#include "update/state.h"
#include "update/steps.h"

namespace torv {
namespace {

// The statistics are copied into an area of this size, cleared first, so that fields the phone
// did not send read as 0.
constexpr std::size_t kStatisticsArea = 256;

// Time for the phone's last answer before the port is handed to the service link.
constexpr uint16_t kReleaseDelayMs = 200;
// What the switch-on test returns when the read-back failed.
constexpr int kReadbackFailed = 2;
// The exit of a software file whose data area cannot be read again for the read-back, as for
// the data check.
constexpr int kExitDataCheck = 210;
// The transfer of a compressed image.
constexpr uint16_t kCompressedTransfer = 3;

}  // namespace

int send_split_values(int port, const std::array<uint32_t, 4>& split_values) {
    std::array<uint8_t, 16> values{};
    for (std::size_t i = 0; i < split_values.size(); ++i) {
        put_le32(values, 4 * i, split_values[i]);
    }
    return send_control_block(port, MI_SPLIT_VALUES, values);
}

int send_programming_date(int port, uint32_t date_stamp_address) {
    return SendDateStampRecord(port, date_stamp_address);
}

void print_statistics(const uint8_t* record, int xbi_mode) {
    auto text8 = [record](int offset) {
        return std::string(reinterpret_cast<const char*>(record + offset), 8);
    };
    auto le16 = [record](int offset) {
        return static_cast<unsigned>(record[offset] | record[offset + 1] << 8);
    };
    // The dates and times are 8 characters each; a zero inside ends the text as it would in C.
    auto c_text = [](std::string t) { return t.substr(0, t.find('\0')); };
    show<Msg::statistics_title>();
    show<Msg::statistics_last_programming>(c_text(text8(0)), c_text(text8(8)));
    show<Msg::statistics_this_programming>(c_text(text8(16)), c_text(text8(24)));
    if (xbi_mode != 0) {
        show<Msg::statistics_flash_code>(le16(40));
    }
    show<Msg::statistics_update_count>(le16(42));
    if (xbi_mode != 0) {
        show<Msg::statistics_erase_pulses>(le16(44));
    }
    show<Msg::statistics_interruptions>(le16(48));
    print("\n");
    PhoneStatistics statistics{text8(0),     text8(8), text8(16),    text8(24),
                               std::nullopt, le16(42), std::nullopt, le16(48)};
    if (xbi_mode != 0) {
        statistics.flash_code = le16(40);
        statistics.erase_pulses = le16(44);
    }
    event_statistics(statistics);
}

void report_statistics(std::span<const uint8_t> answer) {
    trace_write(trc::kUpdateState, state_name(current_state()));
    std::array<uint8_t, kStatisticsArea> area{};
    const std::size_t n = answer[kAnswerCount];
    const std::size_t held = std::min(n, answer.size() - kAnswerData);
    std::copy_n(answer.begin() + kAnswerData, held, area.begin());
    trace_write(trc::kStatisticsLength, static_cast<int>(n));
    set_state_untraced(kStateReportStatistics);
    print_statistics(area.data(), update_xbi_file_mode());
}

void finish_update(int port, bool switch_on, int boot_family, std::string_view read_back_from) {
    set_state(kStateFinishUpdate);
    if (!switch_on) {
        return;
    }
    event_step(RunStep::SwitchOnTest);
    std::vector<FlashSpan> spans;
    const bool read_back = !read_back_from.empty();
    if (read_back && !image_flash_spans(read_back_from, spans)) {
        report_exit<Msg::data_check_failed>(kStepModule, kOperatorError, kExitDataCheck);
    }
    delay_ms(kReleaseDelayMs);
    // The service link needs the COM port.
    uart_close(port);
    print_text("\n");
    show<Msg::phone_switching_on>();
    delay_ms(kReleaseDelayMs);
    ReadbackResult readback;
    RunningSoftwareCheck check;
    if (read_back) {
        check = [&](int link) {
            readback = read_back_flash(link, boot_family, spans);
            if (readback.end == ReadbackEnd::Agreed) {
                announce_verified(readback);
                return 0;
            }
            return kReadbackFailed;
        };
    }
    const int result = phone_switch_on_test(port + 1, boot_family, update_xbi_file_mode(), check);
    if (result == 1) {
        trace_write(trc::kSwitchOnPass);
        return;
    }
    if (result == kReadbackFailed) {
        end_for_readback(readback);
    }
    // The switch-on test has said what the phone did.
    report_exit(kStepModule, kOperatorError, kExitNewSoftwareNotRunning, nullptr);
}

void complete_update(int port, std::span<uint8_t> answer, const XbiHeader& header, bool no_patch,
                     bool switch_on, int boot_family, std::string_view software_path) {
    if (is_split_software(header)) {
        await_answer(port, answer, &on_phone_error, &fail_transfer, MI_SPLIT_VALUES_DONE,
                     send_split_values(port, header.split_values), kStatisticsWait);
    } else {
        await_answer(port, answer, &on_phone_error, &fail_transfer, MI_NO_ANSWER,
                     send_programming_date(port, header.date_stamp_address), kNoWait);
        if (no_patch) {
            print_text("\nNo BOOT-GOOD-Patch started -> Mobile can not work ! \n");
            (void)send_abort(port);
        } else {
            event_step(RunStep::Statistics);
            await_answer(port, answer, &on_phone_error, &fail_transfer, MI_STATISTICS,
                         SendEndRecord(port), kStatisticsWait);
            if (answer[kAnswerMi] != MI_STATISTICS) {
                // The phone sent a text of its own (printed) and no statistics.
                show<Msg::nothing_else_received>();
                fail_transfer(kSendAcked);
            }
            report_statistics(answer);
        }
    }
    const LineQuality& line = transfer_line_quality();
    const VerifyPlan plan = plan_verification(
        verify_mode(), switch_on, header.compression_type == kCompressedTransfer, false, line);
    note_verification_plan(plan, line);
    finish_update(port, plan.switch_on, boot_family,
                  plan.read_back ? software_path : std::string_view{});
}

}  // namespace torv
