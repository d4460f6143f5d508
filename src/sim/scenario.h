#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/families.h"
#include "sim/replay.h"

namespace sim {

// One flash chip of the phone as its identification commands answer.
struct FlashChip {
    uint16_t manufacturer = 0;
    uint16_t device = 0;

    // The chip's short code: low byte of the device ID above the low byte of the manufacturer ID.
    [[nodiscard]] uint16_t code() const {
        return static_cast<uint16_t>(((device & 0xFF) << 8) | (manufacturer & 0xFF));
    }
    friend bool operator==(const FlashChip&, const FlashChip&) = default;
};

enum class Asic : uint8_t { Lindhaven, Mosbruck };

// The cable between PC and phone, as the PC's CTS sees it.
enum class Cable : uint8_t {
    BootBox,    // CTS does not follow RTS
    Trace,      // CTS follows the PC's own RTS
    NullModem,  // CTS follows the phone's RTS (which the phone never raises)
};

// How the phone is switched on.
enum class Power : uint8_t {
    Ignition,  // by the ignition line (the PC's DTR): a pulse, or held on for E-Plix
    Switched,  // the operator switched it on (or holds the ignition, for E-Plix)
};

// What the flash holds before anything is erased.
enum class FlashInit : uint8_t { OldSoftware, Erased };

// What the update software makes of the flash chip.
enum class FlashKnown : uint8_t { Supported, Unsupported, Unknown };

// Where the phone starts when it is switched on.
enum class Start : uint8_t {
    BootRom,  // its boot ROM, to be booted
    Loader,   // its boot-strap loader, already booted, waiting for the go-ahead
};

// A place in the session where a fault strikes: a named step and its occurrence ("erase_area@2"),
// or the Nth block of the block protocol ("#12").
struct StepRef {
    std::string name;
    uint32_t occurrence = 1;
    uint32_t block = 0;  // non-zero: the Nth block of the block protocol, whatever its step
    friend bool operator==(const StepRef&, const StepRef&) = default;
};

struct ErrorFault {
    StepRef step;
    uint8_t code = 0;
    std::vector<uint8_t> info;
};

struct OwnBlockFault {
    StepRef step;
    uint8_t mi = 0x20;
};

struct NakFault {
    uint32_t block = 0;  // the Nth block of the block protocol; 0: the block of `step`
    StepRef step;
    uint32_t times = 1;  // how many times in a row it is refused
};

// The phone loses power at a step: as its block (or byte) arrives, or `after_ms` later. It stays
// dead, its flash as the cut left it, until it is switched on again (SimPhone::power_cycle).
struct PowerCutFault {
    StepRef step;
    uint32_t after_ms = 0;
};

// A burst of noise from a step on: the next `bytes` bytes on the line, in either direction, have
// one bit changed each.
struct BurstFault {
    StepRef step;
    uint32_t bytes = 8;
};

struct RomAnswerFault {
    StepRef step;       // "knock", "boot3", "switch"
    bool every = true;  // at every occurrence of the step; else at step.occurrence only
    uint8_t byte = 0;
};

// What the running software's ignition input reports.
enum class IgnitionLine : uint8_t {
    Follows,    // the PC's DTR (held on where the cable has no modem lines)
    StuckHigh,  // always on: the line is defective
    StuckLow,   // always off: open or defective
};

// What the phone does when its update has ended.
enum class Restart : uint8_t {
    Self,      // it starts the new software by itself, `restart_ms` later
    SwitchOn,  // it is off until the PC's power-on handshake switches it on
    Never,     // the new software does not start: the phone stays silent
};

// The AT command that turns the service bus on.
enum class AtWake : uint8_t { Any, Hqwe, Hkdl };

// The questions of the service bus, for the scenario to leave unanswered.
enum class Query : uint8_t { Ignition, Battery, Version, OffRepeat, Name, Date, Alive, Memory };

// The rate value that means: take the rate the PC transmits at.
inline constexpr uint32_t kRateAuto = 0;

// Everything that makes one simulated phone: its hardware, what it keeps, and the faults it shows.
struct Scenario {
    // Hardware.
    // A row of kPhoneFamilies: 0 Plix/HiPlix, 1 and 2 V4, 3 and 4 E-Plix, 5 E-Plix-Plus.
    int family = 1;
    Asic asic = Asic::Mosbruck;
    std::vector<FlashChip> chips{{0x0001, 0x225B}};
    uint32_t flash_units = 8;  // flash size in 128 KB units
    uint32_t sector_kb = 64;   // erase block size
    FlashInit flash_init = FlashInit::OldSoftware;
    FlashKnown flash_known = FlashKnown::Supported;
    std::optional<uint8_t> we_type;  // the write-enable line the flash needs; unset: any
    uint32_t erase_area_ms = 1000;   // one area erase
    uint32_t erase_flash_ms = 8000;  // the whole flash
    uint8_t mask = 0xA3;             // E-Plix boot ROM mask number
    bool rate_switch = true;         // E-Plix: the boot ROM can change its rate
    uint32_t switch_baud = kRateAuto;
    std::optional<uint32_t> boot_baud;    // unset: the family's boot ROM rate
    std::optional<uint32_t> update_baud;  // Plix/V4 loader rate; unset: the family's
    Cable cable = Cable::BootBox;
    Power power = Power::Ignition;
    uint32_t power_on_ms = 0;
    uint32_t pulse_min_ms = 150;
    uint32_t pulse_max_ms = 300;
    uint32_t rom_start_ms = 5;
    uint32_t boot_blocks = 4;  // Plix/V4: blocks the boot ROM takes before the loader runs
    uint32_t loader_start_ms = 20;
    uint32_t reply_us = 200;
    std::optional<bool> compression;  // unset: only family 3 supports it
    Start start = Start::BootRom;
    std::optional<bool> loader_even_parity;  // with start=loader; unset: the family's
    // The update software's answers where it can be made to give others.
    std::optional<uint8_t> flash_code_result;       // in place of the chip's result
    uint8_t erase_info = 0x10;                      // the whole-flash erase's report
    std::optional<uint32_t> statistics_bytes = 50;  // unset: no answer to the end block
    std::string flash_dump;  // a file that receives the flash when an update ends

    // Software in the phone, and the statistics it keeps.
    bool has_sw_info = true;
    std::string sw_date = "14.03.00";
    std::string sw_time = "14:58:38";
    std::string project = "S25";
    uint8_t sw_version = 0x10;
    uint32_t split_id = 0xFFFFFFFF;
    std::string last_date = "01.02.01";
    std::string last_time = "10:00:00";
    uint16_t updates = 0;
    uint16_t erase_pulses = 1;
    uint16_t interruptions = 0;

    // The running software and its service bus.
    bool running = false;  // on, running its software, when the session starts
    uint32_t bus_baud = 57600;
    bool at_mode = false;  // the software starts with its serial interface in AT-command mode
    uint32_t at_baud = 19200;
    AtWake at_wake = AtWake::Any;
    uint16_t battery_mv = 3900;
    IgnitionLine ignition_line = IgnitionLine::Follows;
    bool off_repeat = false;    // a switch-off must be repeated while it still answers
    uint32_t off_commands = 1;  // switch-off commands it takes before it switches off
    uint32_t off_ms = 50;       // from the switch-off command to silence
    uint32_t answer_ms = 2;     // the software's reaction time to a frame
    uint32_t restart_ms = 500;  // from the end of an update to the new software running
    Restart restart = Restart::Self;
    std::optional<PowerOnCode> power_on_code;  // unset: the family's (power_on_kind())
    uint16_t startup_wait = 0x0100;  // what the ignition code reports, in units of 1.024 ms
    std::vector<Query> no_answer;
    std::optional<uint32_t> memory_reads;    // memory reads it answers in all; unset: every one
    std::vector<std::string> texts;          // lines the software writes on the bus
    std::vector<std::string> updated_texts;  // ... in place of them after an update
    uint32_t text_ms = 1000;                 // the lines again this often (0: once)

    // Faults on cue.
    std::optional<uint8_t> memory_error;  // E-Plix: the RAM test after block 2 fails with it
    std::vector<RomAnswerFault> rom_answers;
    std::vector<NakFault> naks;
    std::vector<StepRef> silent;
    std::vector<ErrorFault> errors;
    std::vector<OwnBlockFault> own_blocks;
    std::vector<PowerCutFault> power_cuts;
    std::vector<BurstFault> bursts;
    // A trace file of the PC's tool whose answers the update software gives, as read.
    std::string replay_file;
    std::shared_ptr<const ReplayDialogue> replay;
    // A flash cell that takes a wrong value: the byte programmed there is stored with these bits
    // changed, and the phone does not notice.
    struct FlashFault {
        uint32_t address = 0;
        uint8_t mask = 0;
    };
    std::vector<FlashFault> flash_faults;
    double noise = 0;  // probability that a frame has one bit flipped, each direction
    double loss = 0;   // probability that a byte is lost, each direction
    uint32_t seed = 1;

    [[nodiscard]] const PhoneFamily& family_row() const { return phone_family(family); }
    [[nodiscard]] bool plix() const { return family_row().boot_rom == BootRom::Plix; }
    [[nodiscard]] bool eplix() const { return family_row().boot_rom == BootRom::Eplix; }
    // The boot ROM's rate.
    [[nodiscard]] uint32_t boot_rate() const;
    // The Plix/V4 boot-strap loader's rate, or kRateAuto.
    [[nodiscard]] uint32_t update_rate() const;
    [[nodiscard]] bool supports_compression() const;
    // The family's power-on code, unless the scenario sets one.
    [[nodiscard]] PowerOnCode power_on_kind() const;
    [[nodiscard]] uint32_t flash_bytes() const { return flash_units * 128u * 1024u; }
    [[nodiscard]] uint32_t sector_bytes() const { return sector_kb * 1024u; }
    [[nodiscard]] uint32_t sector_count() const { return flash_bytes() / sector_bytes(); }
};

// Applies options to a scenario: "key=value" items separated by commas, as in
// TORV_COMn=sim:family=1,flash=0x0001:0x225B. The item "file=PATH" reads a scenario file at that
// point. A leading "sim" or "sim:" is skipped. False with a description in `error` when an item
// is not understood (an unknown option, a value out of its range, a step the option cannot act
// at, a flash_dump file that cannot be written); the scenario is then partly changed.
bool apply_options(std::string_view text, Scenario& scenario, std::string& error);

// Reads a scenario file: one "key = value" per line, blank lines and lines starting with '#'
// ignored. Values may contain commas here.
bool apply_file(const std::string& path, Scenario& scenario, std::string& error);

// Every option with the values it takes, its default and its meaning, and the steps faults act
// at, as the Markdown tables of src/sim/README.md.
std::string option_tables();

// Checks that the scenario describes a phone the model can be: a family 0..5, one or two chips,
// a flash that is a whole number of at most 256 erase blocks, sane pulse limits.
bool validate(const Scenario& scenario, std::string& error);

}  // namespace sim
