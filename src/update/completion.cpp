#include "update/completion.h"

#include <algorithm>
#include <string>

#include "files/update_software.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "runtime/timing.h"
#include "service/phone_tests.h"
#include "trace/trace.h"
#include "update/state.h"
#include "update/steps.h"

namespace torv {
namespace {

// The statistics are copied into an area of this size, cleared first, so that fields the phone
// did not send read as 0.
constexpr std::size_t kStatisticsArea = 256;

// Time for the phone's last answer before the port is handed to the service link.
constexpr uint16_t kReleaseDelayMs = 200;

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

void finish_update(int port, bool switch_on, int boot_family) {
    set_state(kStateFinishUpdate);
    if (!switch_on) {
        return;
    }
    delay_ms(kReleaseDelayMs);
    // The service link needs the COM port.
    uart_close(port);
    print_text("\n");
    show<Msg::phone_switching_on>();
    delay_ms(kReleaseDelayMs);
    if (phone_switch_on_test(port + 1, boot_family, update_xbi_file_mode()) == 1) {
        trace_write(trc::kSwitchOnPass);
        return;
    }
    // The switch-on test has said what the phone did.
    report_exit(kStepModule, kOperatorError, kExitNewSoftwareNotRunning, nullptr);
}

void complete_update(int port, std::span<uint8_t> answer, const XbiHeader& header, bool no_patch,
                     bool switch_on, int boot_family) {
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
            await_answer(port, answer, &on_phone_error, &fail_transfer, MI_STATISTICS,
                         SendEndRecord(port), kStatisticsWait);
            report_statistics(answer);
        }
    }
    finish_update(port, switch_on, boot_family);
}

}  // namespace torv
