#pragma once

// The boot families: one row per family with everything the system decides by the family an XBI
// header names (its boot_family field). The modules read the row, never the number, so a new
// family is one new row here (and one in the simulated phone's own table, src/sim/families.h).
//
//   0    Plix and HiPlix (V1 to V3)
//   1, 2 V4
//   3, 4 E-Plix; 3 the projects whose update software decompresses and whose phone sees its
//        flash from 800000h on (its name and date in bank 87h)
//   5    E-Plix-Plus
//   any other number: software for a phone without a boot step (kFamilyWithoutBoot)

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "data/phone_code.h"

namespace torv {

// How the phone is booted before the update steps.
enum class BootMethod : uint8_t {
    None,       // no boot: the update software goes to the phone as it is
    Plix,       // PlixBoot over the update link's UART
    Eplix,      // EplixBoot over the service link, with the E-Plix first block
    EplixPlus,  // the same with the E-Plix-Plus first block
};

// The built-in selection tables SelectBootBlocks chooses from (by ASIC, rate and cable).
enum class BootBlockTables : uint8_t { None, Plix, V4 };

// The handshake that powers a silent phone on for the service link.
enum class PowerOn : uint8_t { IgnitionSwitchOn, EplixWake };

// The notice that names a BAUDRATE from TORV.INI which the family's fixed rates replace.
enum class IgnoredRateNotice : uint8_t { V4, Eplix };

// The update link's rates with and without the fast card.
struct FixedRate {
    int32_t baudrate = 0;                  // as message 10 shows it
    std::optional<int16_t> double_rate{};  // DOUBLERATE is set to it; unset: left as it is
    uint8_t boot_divisor = 0;
    uint8_t update_divisor = 0;
};
struct FixedRates {
    IgnoredRateNotice notice = IgnoredRateNotice::V4;
    FixedRate normal{};  // FASTBOOT off: the standard clock
    FixedRate fast{};    // FASTBOOT on: the fast card's clock
};

// The built-in update software for one ASIC: an image, or a line on the error output that
// refuses the combination, or neither (the update software sent is then empty).
struct BuiltInTswChoice {
    std::optional<data::BuiltInTsw> image{};
    const char* refusal = nullptr;
};

struct BootFamily {
    BootMethod boot = BootMethod::None;
    BootBlockTables boot_blocks = BootBlockTables::None;
    // Whether the run tells the boot box from a trace cable (CHECK_BOOT_BOX), and the boot
    // divisor a trace cable leaves (the update then runs at 57600 without the fast card).
    bool cable_test = true;
    uint8_t trace_cable_boot_divisor = 2;
    // Unset: BAUDRATE and DOUBLERATE from TORV.INI, or the defaults for the clock.
    std::optional<FixedRates> rates{};
    // Powering a silent phone on: for the contact before the update, and for the switch-on test
    // after it.
    PowerOn power_on_before = PowerOn::IgnitionSwitchOn;
    PowerOn power_on_after = PowerOn::IgnitionSwitchOn;
    uint16_t battery_min_mv = 3500;  // below it the update is refused
    // The bank byte of the service-bus memory reads for the phone's project name and date, and
    // where the phone's processor sees its flash (the read-back's memory reads).
    uint8_t memory_bank = 0x07;
    uint32_t flash_base = 0;
    // The built-in update software by resolved ASIC type: Lindhaven (0), Mosbruck (1).
    BuiltInTswChoice tsw_lindhaven{};
    BuiltInTswChoice tsw_mosbruck{};
    // The update software reports the flash chips in a list (MI_GIVE_FLASH_LIST), not in the
    // flash-code answer.
    bool flash_list = false;
    // The update software decompresses: an XBI file of compression type 3 is refused otherwise.
    bool compression = false;
    // Software appended to the program is checked against the phone's software information.
    bool appended_sw_info_check = false;
};

namespace family_detail {

inline constexpr FixedRates kV4Rates{IgnoredRateNotice::V4, {115000, 0, 4, 1}, {203000, 1, 4, 2}};
inline constexpr FixedRates kEplixRates{
    IgnoredRateNotice::Eplix, {115200, std::nullopt, 2, 1}, {203000, std::nullopt, 2, 2}};
inline constexpr const char* kNoV4OnLindhaven = "Lindhaven-ASIC with V4 not longer supported \n";
inline constexpr const char* kNoEplixOnLindhaven = "Lindhaven-ASIC with EPlix not supported \n";

inline constexpr BootFamily kV4{.boot = BootMethod::Plix,
                                .boot_blocks = BootBlockTables::V4,
                                .trace_cable_boot_divisor = 4,
                                .rates = kV4Rates,
                                .tsw_lindhaven = {std::nullopt, kNoV4OnLindhaven},
                                .tsw_mosbruck = {data::BuiltInTsw::V4_Mosbruck},
                                .appended_sw_info_check = true};

}  // namespace family_detail

// The rows, by family number.
inline constexpr auto kBootFamilies = std::to_array<BootFamily>({
    // 0: Plix, HiPlix
    {.boot = BootMethod::Plix,
     .boot_blocks = BootBlockTables::Plix,
     .cable_test = false,
     .tsw_lindhaven = {data::BuiltInTsw::V1_3_Lindhaven},
     .tsw_mosbruck = {data::BuiltInTsw::V1_3_Mosbruck}},
    // 1 and 2: V4
    family_detail::kV4,
    family_detail::kV4,
    // 3: E-Plix, with compression
    {.boot = BootMethod::Eplix,
     .rates = family_detail::kEplixRates,
     .power_on_before = PowerOn::EplixWake,
     .power_on_after = PowerOn::EplixWake,
     .battery_min_mv = 3100,
     .memory_bank = 0x87,
     .flash_base = 0x800000,
     .tsw_lindhaven = {std::nullopt, family_detail::kNoEplixOnLindhaven},
     .tsw_mosbruck = {data::BuiltInTsw::EPlix_Mosbruck},
     .flash_list = true,
     .compression = true},
    // 4: E-Plix
    {.boot = BootMethod::Eplix,
     .rates = family_detail::kEplixRates,
     .tsw_lindhaven = {std::nullopt, family_detail::kNoEplixOnLindhaven},
     .tsw_mosbruck = {data::BuiltInTsw::EPlix_Mosbruck},
     .flash_list = true},
    // 5: E-Plix-Plus
    {.boot = BootMethod::EplixPlus,
     .rates = family_detail::kEplixRates,
     .power_on_before = PowerOn::EplixWake,
     .tsw_mosbruck = {data::BuiltInTsw::EPlixPlus_Mosbruck},
     .flash_list = true},
});

// Every other number: no boot, the rates from TORV.INI, no built-in update software, and the
// flash list of the newer update software.
inline constexpr BootFamily kFamilyWithoutBoot{.flash_list = true};

// The row for a header's boot family.
[[nodiscard]] constexpr const BootFamily& boot_family_row(int boot_family) {
    if (boot_family < 0 || boot_family >= static_cast<int>(kBootFamilies.size())) {
        return kFamilyWithoutBoot;
    }
    return kBootFamilies[static_cast<std::size_t>(boot_family)];
}

}  // namespace torv
