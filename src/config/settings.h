#pragma once

// TORV.INI: the settings record, its defaults, and the reading of the file into it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torv {

// A replacement boot-strap-loader file named by BOT_FILES.
struct BotFile {
    std::optional<std::string> name;
    int16_t given = 0;
};

constexpr int kBotFileCount = 10;

// Write-enable types (WE_TYP); 3 has no keyword.
enum WriteEnableType : int16_t {
    kWeHigh = 0,
    kWeLow = 1,
    kWeUnused = 2,
    kWeEplix = 4,
    kWeEplixLow = 5,
    kWeEplixHigh = 6,
    kWeEplixOldLow = 7,
    kWeEplixOldHigh = 8,
    kWeFromXbi = 9,  // the type is taken from the XBI file
};

// ASIC types (ASIC_TYP).
enum AsicType : int16_t {
    kAsicLindhaven = 0,
    kAsicMosbruck = 1,
    kAsicFromXbi = 2,  // the type is taken from the XBI file
};

// Trace destinations (TRACEMODUS).
enum TraceMode : int16_t {
    kTraceDisabled = 0,
    kTraceToFile = 1,
    kTraceSerial = 2,
};

// Reading the flash back after the update (VERIFY).
enum VerifyMode : int16_t {
    kVerifyAuto = 0,  // only when the line was in doubt during the transfer
    kVerifyYes = 1,   // always; the phone is switched on for it whatever SWITCH_ON says
    kVerifyNo = 2,
};

// The settings record. Flags are 0 or 1; strings read from the file are upper case.
struct Settings {
    std::optional<std::string> test_sw_name;  // TEST_SW
    int16_t test_sw_given = 0;
    int16_t com_port = 1;  // COM number of the phone's port
    int32_t baudrate = 0;  // 0: chosen by boot family
    int16_t trace_mode = kTraceDisabled;
    int16_t trace_level = 1;
    int16_t trace_group = 1;
    int32_t trace_rate = 0;  // 0: 57600
    int16_t trace_port = 2;  // COM number of the serial trace port
    int16_t emv_test = 0;
    int16_t double_rate = 0;
    std::array<BotFile, kBotFileCount> bot_files{};  // BOT_FILES 1..10
    int16_t fast_boot = 0;
    int16_t switch_on = 1;
    int16_t language = 0;    // 0 German, 1 English
    int16_t ignition = 0;    // 0 automatic, 1 manual
    int16_t com_irq = 0;     // stored only
    int16_t com_adress = 0;  // stored only
    int16_t ext_error_info = 0;
    int16_t ignore_win = 0;
    int16_t check_file = 1;
    int16_t simulate_flash = 0;  // unknown flash code ...
    int16_t with_flash = 0;      // ... handled with this known one's algorithms
    int16_t simulate_given = 0;
    int16_t asic_typ = kAsicFromXbi;
    int16_t we_typ = kWeFromXbi;
    int16_t check_boot_box = 1;
    int16_t ignore_nt = 0;
    int16_t verify = kVerifyAuto;
};

// Sets the defaults, finds TORV.INI (the current directory, then $KDLINI, then the program's own
// directory) and reads it. Returns only when the whole file was accepted; a missing file
// (exit 206), a syntax error (exit 205) or an over-long token (exit 1) end the program.
// `program_path` is the program's name as it was started; when it has no directory part the
// running program's own file gives the directory.
void read_settings(Settings& settings, std::string_view program_path);

// Reads the statements of a settings file's text (as read in text mode) into `settings`, with
// the diagnostics and ends of the program that read_settings has for the file.
void read_settings_text(Settings& settings, std::string_view text);

// The description of the file's syntax that the SYNTAX option shows.
void print_settings_syntax();

}  // namespace torv
