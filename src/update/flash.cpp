#include "update/flash.h"

#include <algorithm>
#include <array>

#include "files/boot_families.h"
#include "link/protocol.h"
#include "runtime/events.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "runtime/timing.h"
#include "trace/trace.h"
#include "update/state.h"
#include "update/steps.h"

namespace torv {
namespace {

constexpr int kExitFlashNotSupported = 123;
constexpr int kExitFlashCodeInvalid = 33;
constexpr int kExitFlashListInvalid = 60;
constexpr int kExitFlashTooSmall = 101;
constexpr int kExitAreaTest = 31;
constexpr int kExitEraseInfo = 32;

// Results of the flash-code answer.
constexpr uint8_t kFlashKnown = 1;
constexpr uint8_t kFlashNotSupported = 2;
constexpr uint8_t kFlashUnknown = 3;
constexpr uint8_t kFlashSimulated = 4;

// The flash list: the count request and the entry request, and the answers' first bytes.
constexpr uint8_t kFlashListCount = 0x00;
constexpr uint8_t kFlashListEntry = 0x10;

// The phone counts its flash in units of 128 KB.
constexpr uint32_t kFlashSizeUnit = 131072;

// The area test's answer: 0 with the two block numbers, FFh for an address the flash has not.
constexpr uint8_t kAreaGood = 0x00;
constexpr uint8_t kAreaInvalidAddress = 0xFF;

// MI_ERASE_FLASH erases the whole flash with this byte, and the phone confirms it with the same.
constexpr uint8_t kEraseWhole = 0x10;

// The write-enable type that means "from the file"; the phone has no such line.
constexpr int kWeFromFile = 9;

// The chips the update shows by name, one row a chip.
using Style = FlashIdStyle;
constexpr auto kFlashChips = std::to_array<FlashChipInfo>({
    {0x1801, "AMD Am29DL316C-Top 16 MBit", Style::HybridCode, false},
    {0x1804, "Fujitsu 29DL316TD Top 16 MBit", Style::HybridCode, false},
    {0x2901, "AMD 28F020 2MBit neuer Alg.", Style::HybridCode, false},
    {0x2A01, "AMD 28F020 2MBit", Style::HybridCode, false},
    {0x3701, "AMD 29LV008-Bot  8 MBit", Style::HybridCode, false},
    {0x3704, "Fujitsu 29LV008-Bot  8 MBit", Style::HybridCode, false},
    {0x3D98, "Toshiba TC58FVB008-Bot 8 MBit (MCP ?)", Style::HybridCode, false},
    {0x3E01, "AMD 29LV008-Top  8 MBit", Style::HybridCode, true},
    {0x5B01, "AMD 29LV800-Bot  8 MBit : MCM", Style::HybridCode, false},
    {0x5B04, "Fujitsu MB84VA2005-Bot 8 MBit (MCP)", Style::HybridCode, false},
    {0x7889, "Intel 28F004-Top 4 MBit", Style::HybridCode, true},
    {0x7989, "Intel 28F004-Bot 4 MBit", Style::HybridCode, false},
    {0x9020, "STM 28W160BT Top 16 MBit", Style::FullIds, false},
    {0x9889, "Intel 28F008-Top 8 MBit", Style::HybridCode, true},
    {0x9989, "Intel 28F008-Bot 8 MBit", Style::HybridCode, false},
    {0x9D89, "Intel 28F800 Byte/Word 8 MBit", Style::HybridCode, false},
    {0xA220, "STM M59DR008E Top 8 MBit", Style::FullIds, false},
    {0xA401, "AMD 29F040 4MBit", Style::HybridCode, false},
    {0xB501, "AMD 29LV004-Top  4 MBit", Style::HybridCode, true},
    {0xB504, "Fujitsu 29LV004-Top  4 MBit", Style::HybridCode, true},
    {0xB601, "AMD 29LV004-Bot  4 MBit", Style::HybridCode, false},
    {0xB604, "Fujitsu 29LV004-Bot  4 MBit", Style::HybridCode, false},
    {0xBD89, "Intel 28F020 2MBit", Style::HybridCode, false},
    {0xC089, "Intel 28F008C3-Top 8 MBit", Style::FullIds, false},
    {0xC289, "Intel 28F160/28F016 Top 16MBit", Style::FullIds, false},
    {0xC489, "Intel 28F320 Top 32 MBit", Style::FullIds, false},
    {0xC701, "AMD  29LV116BT Top 16 MBit ", Style::HybridCode, false},
    {0xD389, "Intel TE28F008B3-Bot 8 MBit", Style::HybridCode, false},
    {0xDC20, "SGS-Thomson M29W008B-Bot 8 MBit", Style::HybridCode, false},
    {0xE220, "SGS-Thomson 29F040 4 MBit", Style::HybridCode, false},
    {0xE401, "AMD Top 16 MBit", Style::FullIds, false},
    {0xE404, "Fujitsu Top 16 MBit", Style::FullIdsWhenSeveral, false},
    {0xF201, "AMD V20810-Top  8 MBit (OTP)", Style::FullIds, false},
    {0xF301, "AMD V20810-Bot  8 MBit (OTP)", Style::FullIds, false},
    {0xF304, "Fujitsu V20810-Bot 8 MBit (OTP)", Style::HybridCode, false},
    {0xF720, "SGS 28W411 Top 4 MBit", Style::HybridCode, true},
    {0xFF20, "SGS 28W421 Bot 4 MBit", Style::HybridCode, false},
});
constexpr FlashChipInfo kUnknownChip{0, "unbekannt", Style::HybridCode, false};

// The flash-code answer's result was none the update software gives: nothing to show.
[[noreturn]] void invalid_flash_answer(int port, uint8_t result, int exit_code) {
    (void)send_abort(port);
    show<Msg::flash_id_invalid_answer>();
    trace_write(trc::kFlashCodeBad, int{result});
    report_exit<Msg::flash_id_invalid_answer>(kStepModule, kInternalError, exit_code);
}

}  // namespace

const FlashChipInfo& flash_chip_info(uint16_t hybrid_code) {
    const auto* it =
        std::find_if(kFlashChips.begin(), kFlashChips.end(),
                     [&](const FlashChipInfo& c) { return c.hybrid_code == hybrid_code; });
    return it != kFlashChips.end() ? *it : kUnknownChip;
}

void send_flash_simulation(int port, uint16_t simulate_flash, uint16_t with_flash) {
    set_state(kStateSendFlashSimulation);
    trace_write(trc::kFlashSimulation, simulate_flash, with_flash);
    std::array<uint8_t, 4> codes{};
    put_le16(codes, 0, simulate_flash);
    put_le16(codes, 2, with_flash);
    // The update software answers nothing; it reports the simulation with the flash code.
    (void)send_control_block(port, MI_SIMULATE_FLASH, codes);
}

int request_flash_code(int port, int we_type) {
    set_state(kStateRequestFlashCode);
    const uint8_t type[] = {static_cast<uint8_t>(we_type == kWeFromFile ? 0 : we_type)};
    return send_control_block(port, MI_GIVE_FLASH_CODE, type);
}

void check_flash_code(int port, std::span<uint8_t> answer, int boot_family) {
    set_state(kStateCheckFlashCode);
    const std::span<const uint8_t> d = answer_data(answer);
    const FlashEntry entry{d[1], d[2]};
    switch (d[0]) {
        case kFlashKnown:
            break;
        case kFlashNotSupported:
            (void)send_abort(port);
            report_exit<Msg::flash_not_supported>(kStepModule, kOperatorError,
                                                  kExitFlashNotSupported);
        case kFlashUnknown:
            show<Msg::flash_unknown_ids>(int{d[1]}, int{d[2]}, int{d[3]}, int{d[4]});
            (void)send_abort(port);
            report_exit<Msg::flash_not_supported>(kStepModule, kOperatorError,
                                                  kExitFlashNotSupported);
        case kFlashSimulated:
            ansi_print(ansi::kBrightCyan);
            show<Msg::flash_simulated>(int{d[4]}, int{d[3]});
            ansi_print(ansi::kReset);
            break;
        default:
            invalid_flash_answer(port, d[0], kExitFlashCodeInvalid);
    }
    if (boot_family_row(boot_family).flash_list) {
        std::array<FlashEntry, kMaxFlashes> list{};
        int count = 0;
        if (read_flash_list(port, list, count) == 0) {
            invalid_flash_answer(port, d[0], kExitFlashListInvalid);
        }
        for (int i = 0; i < count; ++i) {
            show_flash(list[static_cast<std::size_t>(i)], count, i);
        }
    } else {
        show_flash(entry, 1, 0);
    }
    print_text("\n");
}

int read_flash_list(int port, std::span<FlashEntry, kMaxFlashes> list, int& count) {
    std::array<uint8_t, kAnswerBufferSize> buffer{};
    const std::span<const uint8_t> d = answer_data(buffer);
    const uint8_t count_request[] = {kFlashListCount};
    await_answer(port, buffer, &on_phone_error, &fail_flash_code, MI_FLASH_LIST,
                 send_control_block(port, MI_GIVE_FLASH_LIST, count_request), kAnswerWait);
    if (d[0] != kFlashListCount) {
        return 0;
    }
    // The list has room for two chips; a phone that reports more shows its first two.
    count = std::min<int>(d[1], kMaxFlashes);
    for (int i = 0; i < count; ++i) {
        const uint8_t entry_request[] = {kFlashListEntry, static_cast<uint8_t>(i)};
        await_answer(port, buffer, &on_phone_error, &fail_flash_code, MI_FLASH_LIST,
                     send_control_block(port, MI_GIVE_FLASH_LIST, entry_request), kAnswerWait);
        if (d[0] != kFlashListEntry) {
            return 0;
        }
        list[static_cast<std::size_t>(i)] = {static_cast<uint16_t>(d[3] + 256 * d[4]),
                                             static_cast<uint16_t>(d[5] + 256 * d[6])};
    }
    return 1;
}

void show_flash(const FlashEntry& entry, int count, int index) {
    const uint16_t hc = entry.hybrid_code();
    const FlashChipInfo& chip = flash_chip_info(hc);
    const bool single = count < 2;
    const bool full_ids =
        chip.style == Style::FullIds || (chip.style == Style::FullIdsWhenSeveral && !single);
    if (update_xbi_file_mode() == 0) {
        show<Msg::flash_area_erase>();
    } else if (full_ids && single) {
        show<Msg::flash_erase_mid_did>(entry.manufacturer, entry.device, chip.name);
    } else if (full_ids) {
        show<Msg::flash_n_erase_mid_did>(index + 1, entry.manufacturer, entry.device, chip.name);
    } else if (single) {
        show<Msg::flash_erase_hc>(hc, chip.name);
    } else {
        show<Msg::flash_n_erase_hc>(index + 1, hc, chip.name);
    }
    if (chip.top_boot) {
        show<Msg::flash_unsuitable_for_eeprom>();
    }
}

int request_flash_size(int port) {
    set_state(kStateRequestFlashSize);
    return send_control_block(port, MI_GIVE_FLASH_SIZE, {});
}

void check_flash_size(int port, std::span<uint8_t> answer, uint32_t flash_size_needed) {
    set_state(kStateCheckFlashSize);
    const std::span<const uint8_t> d = answer_data(answer);
    const uint32_t flash_size = (uint32_t{d[0]} + 256u * d[1]) * kFlashSizeUnit;
    trace_write(trc::kFlashSize, flash_size);
    if (flash_size < flash_size_needed) {
        show<Msg::software_size_needed>(flash_size_needed / 1024);
        show<Msg::flash_size_available>(flash_size / 1024);
        (void)send_abort(port);
        report_exit<Msg::erase_area_invalid_answer>(kStepModule, kInternalError,
                                                    kExitFlashTooSmall);
    }
}

EraseMethod choose_erase_method(const std::vector<EraseArea>& erase_areas) {
    set_state(kStateChooseEraseMethod);
    event_step(RunStep::Erase);
    return erase_areas.empty() ? EraseMethod::WholeFlash : EraseMethod::TestAndEraseAreas;
}

int send_test_area(int port, const EraseArea& area) {
    set_state(kStateSendTestArea);
    std::array<uint8_t, 8> bounds{};
    put_be32(bounds, 0, area.first);
    put_be32(bounds, 4, area.second);
    return send_control_block(port, MI_TEST_AREA, bounds);
}

int send_erase_area(int port, uint8_t first_block, uint8_t last_block) {
    set_state(kStateSendEraseArea);
    trace_write(trc::kEraseArea, int{first_block}, int{last_block});
    const uint8_t blocks[] = {first_block, last_block};
    return send_control_block(port, MI_ERASE_FLASH_AREA, blocks);
}

int test_and_erase_areas(int port, const std::vector<EraseArea>& erase_areas,
                         std::span<uint8_t> answer) {
    set_state(kStateTestAndEraseAreas);
    const std::span<const uint8_t> d = answer_data(answer);
    // Two block numbers per area. Every area is tested before the first is erased, so that an
    // area the flash has not stops the update before anything is lost; the results are kept for
    // every area of the list, however long it is.
    std::vector<uint8_t> values;
    values.reserve(2 * erase_areas.size());
    for (const EraseArea& area : erase_areas) {
        std::fill(answer.begin(), answer.end(), 0xFF);
        await_answer(port, answer, &on_phone_error, &fail_test_area, MI_TEST_AREA_RESULT,
                     send_test_area(port, area), kAnswerWait);
        if (d[0] != kAreaGood) {
            trace_write(trc::kAreaTestRefused);
            (void)send_abort(port);
            const int kind = update_xbi_file_mode() == 1 ? kOperatorError : kInternalError;
            if (d[0] == kAreaInvalidAddress) {
                report_exit<Msg::area_test_invalid_address>(kStepModule, kind, kExitAreaTest);
            }
            report_exit<Msg::area_test_invalid_answer>(kStepModule, kind, kExitAreaTest);
        }
        values.push_back(d[1]);
        values.push_back(d[2]);
        delay_ms_traced(10);
        delay_ms(1);
    }
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        await_answer(port, answer, &on_phone_error, &fail_erase_area, MI_AREA_ERASED,
                     send_erase_area(port, values[i], values[i + 1]), kEraseWait);
    }
    trace_write(trc::kAreasErased);
    trace_write(trc::kEraseValueCount, static_cast<int>(values.size()));
    trace_write(trc::kEraseValuesFollow);
    for (const uint8_t v : values) {
        trace_write(trc::kEraseValue, int{v});
    }
    return static_cast<int>(values.size());
}

int send_erase_flash(int port) {
    set_state(kStateSendEraseFlash);
    delay_ms(1);
    const uint8_t whole[] = {kEraseWhole};
    return send_control_block(port, MI_ERASE_FLASH, whole);
}

void check_erase_info(int port, std::span<uint8_t> answer) {
    set_state(kStateCheckEraseInfo);
    const std::span<const uint8_t> d = answer_data(answer);
    delay_ms_traced(20);
    if (d[0] == kEraseWhole) {
        delay_ms_traced(10);
        return;
    }
    trace_write(trc::kEraseInfoBad, int{answer[kAnswerMi]}, int{d[0]});
    (void)send_abort(port);
    report_exit<Msg::erase_info_unknown_ei>(kStepModule, kInternalError, kExitEraseInfo, int{d[0]});
}

void erase_flash(int port, std::span<uint8_t> answer) {
    set_state(kStateEraseFlash);
    std::fill(answer.begin(), answer.end(), 0xFF);
    await_answer(port, answer, &on_phone_error, &fail_erase_flash, MI_ERASE_INFO,
                 send_erase_flash(port), kEraseWait);
    check_erase_info(port, answer);
}

}  // namespace torv
