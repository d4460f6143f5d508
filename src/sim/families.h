#pragma once

// The phone's boot families: one row per family with everything a phone of that family does
// differently. The model reads the row, never the number, so a new family is one new row here.
// The tool keeps a table of its own; the two are written apart, so that they can disagree.
//
//   0    Plix and HiPlix
//   1, 2 V4
//   3, 4 E-Plix; 3 with the update software that decompresses and the flash seen from 800000h on
//   5    E-Plix-Plus

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

// The power-on code a phone that is off runs when the PC brings its ignition up: the ignition
// switch-on (knocks of 00h at 19200 baud while the ignition is held on), the E-Plix wake (knocks
// of 55h after a short ignition pulse), both, or none.
enum class PowerOnCode : uint8_t { None, Ignition, Wake, Both };

// The phone's boot ROM.
enum class BootRom : uint8_t {
    Plix,   // started by an ignition pulse; zero knocks, A5h prompts, blocks with a length byte
    Eplix,  // started while the ignition is held on; 55h synchronisation, its mask number
};

// The boot-strap-loader blocks a phone's boot ROM takes (sim/loader_blocks.cpp lists them).
enum class LoaderBlocks : uint8_t { Plix, V4, Eplix, EplixPlus };

struct PhoneFamily {
    BootRom boot_rom = BootRom::Plix;
    LoaderBlocks loader_blocks = LoaderBlocks::V4;
    uint32_t boot_rate = 0;  // the boot ROM's rate
    // The Plix/V4 boot-strap loader's rate, behind the boot box and built for the trace cable.
    // An E-Plix loader keeps the rate its boot reached and uses neither (its rows hold V4's).
    uint32_t loader_rate = 0;
    uint32_t loader_trace_rate = 0;
    PowerOnCode power_on = PowerOnCode::Ignition;  // the power-on code of a phone that is off
    // Where the flash begins in the processor's address space (the service bus's memory reads).
    uint32_t flash_base = 0;
    bool compression = false;  // the update software decompresses
    bool flash_list = false;   // the update software answers MI_GIVE_FLASH_LIST
};

inline constexpr PhoneFamily kV4Phone{.boot_rom = BootRom::Plix,
                                      .loader_blocks = LoaderBlocks::V4,
                                      .boot_rate = 28800,
                                      .loader_rate = 115200,
                                      .loader_trace_rate = 57600};

// The rows, by family number.
inline constexpr auto kPhoneFamilies = std::to_array<PhoneFamily>({
    // 0: Plix, HiPlix
    {.boot_rom = BootRom::Plix,
     .loader_blocks = LoaderBlocks::Plix,
     .boot_rate = 28800,
     .loader_rate = 57600,
     .loader_trace_rate = 57600},
    // 1 and 2: V4
    kV4Phone,
    kV4Phone,
    // 3: E-Plix, with compression
    {.boot_rom = BootRom::Eplix,
     .loader_blocks = LoaderBlocks::Eplix,
     .boot_rate = 57600,
     .loader_rate = 115200,
     .loader_trace_rate = 57600,
     .power_on = PowerOnCode::Wake,
     .flash_base = 0x800000,
     .compression = true,
     .flash_list = true},
    // 4: E-Plix
    {.boot_rom = BootRom::Eplix,
     .loader_blocks = LoaderBlocks::Eplix,
     .boot_rate = 57600,
     .loader_rate = 115200,
     .loader_trace_rate = 57600,
     .flash_list = true},
    // 5: E-Plix-Plus
    {.boot_rom = BootRom::Eplix,
     .loader_blocks = LoaderBlocks::EplixPlus,
     .boot_rate = 57600,
     .loader_rate = 115200,
     .loader_trace_rate = 57600,
     .power_on = PowerOnCode::Both,
     .flash_list = true},
});

inline constexpr int kFamilyCount = static_cast<int>(kPhoneFamilies.size());

// The row of family 0 .. kFamilyCount - 1; any other number is no phone (validate refuses it).
[[nodiscard]] inline const PhoneFamily& phone_family(int family) {
    return kPhoneFamilies.at(static_cast<std::size_t>(family));
}

}  // namespace sim
