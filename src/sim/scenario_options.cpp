// The options of a scenario: one table (name, the values it takes, where it goes, its default and
// meaning), from which the parser, the refusal of what it does not hold and the README's tables
// (option_tables) all come.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "sim/scenario.h"
#include "sim/steps.h"

namespace sim {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<uint64_t> parse_number(std::string_view s) {
    s = trim(s);
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    } else if (s.size() > 1 && (s.back() == 'h' || s.back() == 'H')) {
        s.remove_suffix(1);
        base = 16;
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

template <typename T>
bool number_in(std::string_view s, uint64_t lo, uint64_t hi, T& out) {
    const auto v = parse_number(s);
    if (!v || *v < lo || *v > hi) {
        return false;
    }
    out = static_cast<T>(*v);
    return true;
}

bool byte_of(std::string_view s, uint8_t& out) {
    return number_in(s, 0, 0xFF, out);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(sep);
        out.push_back(trim(s.substr(0, at)));
        if (at == std::string_view::npos) {
            return out;
        }
        s.remove_prefix(at + 1);
    }
}

// A number as the tables show it: all-ones limits (FFh, FFFFh, ...) in hexadecimal.
std::string shown_number(uint64_t v) {
    if (v >= 0xFF && ((v + 1) & v) == 0) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
        return text;
    }
    return std::to_string(v);
}

std::string code(std::string_view word) {
    return "`" + std::string(word) + "`";
}

// What an option's value is refused for, where "bad value" does not say enough.
struct Refusal {
    std::string why;  // empty: a bad value
};

// Sets an option's value in the scenario; false (with the reason, where there is more to say
// than "bad value") when the scenario cannot take it.
using Setter = std::function<bool(Scenario&, std::string_view, Refusal&)>;

// What an option takes, and where it goes.
struct Value {
    std::string values;  // for the README: the values it takes
    Setter set;
};

template <typename T>
struct Inner {
    using type = T;
};
template <typename T>
struct Inner<std::optional<T>> {
    using type = T;
};

template <typename F>
using Words = std::vector<std::pair<std::string_view, std::type_identity_t<F>>>;

template <typename F>
std::string word_list(const Words<F>& words) {
    std::string out;
    for (const auto& [word, value] : words) {
        out += (out.empty() ? "" : ", ") + code(word);
    }
    return out;
}

template <typename F>
const std::type_identity_t<F>* word_value(const Words<F>& words, std::string_view v) {
    for (const auto& [word, value] : words) {
        if (word == trim(v)) {
            return &value;
        }
    }
    return nullptr;
}

// A number from `lo` to `hi`, or one of `words`.
template <typename F>
Value number(F Scenario::*field, uint64_t lo, uint64_t hi, Words<F> words = {}) {
    std::string values = word_list<F>(words);
    values += (values.empty() ? "" : ", or ") + shown_number(lo) + " to " + shown_number(hi);
    return {values, [=](Scenario& sc, std::string_view v, Refusal&) {
                if (const auto* w = word_value<F>(words, v)) {
                    sc.*field = *w;
                    return true;
                }
                typename Inner<F>::type n{};
                if (!number_in(v, lo, hi, n)) {
                    return false;
                }
                sc.*field = n;
                return true;
            }};
}

template <typename F>
Value byte(F Scenario::*field, Words<F> words = {}) {
    return number(field, 0, 0xFF, std::move(words));
}

// One of `words`.
template <typename F>
Value names(F Scenario::*field, Words<F> words) {
    return {word_list<F>(words), [=](Scenario& sc, std::string_view v, Refusal&) {
                const auto* w = word_value<F>(words, v);
                if (w != nullptr) {
                    sc.*field = *w;
                }
                return w != nullptr;
            }};
}

// One of `words`, added to a list (an option given more than once).
template <typename T>
Value names_added(std::vector<T> Scenario::*field, Words<T> words) {
    return {word_list<T>(words), [=](Scenario& sc, std::string_view v, Refusal&) {
                const auto* w = word_value<T>(words, v);
                if (w != nullptr) {
                    (sc.*field).push_back(*w);
                }
                return w != nullptr;
            }};
}

// Yes or no; `on`/`1` and `off`/`0` too.
template <typename F>
Value yes_no(F Scenario::*field, Words<F> more = {}) {
    Words<F> words = {{"yes", true}, {"no", false}};
    words.insert(words.end(), more.begin(), more.end());
    Value value = names(field, words);
    words.insert(words.end(), {{"on", true}, {"1", true}, {"off", false}, {"0", false}});
    value.set = names(field, words).set;
    return value;
}

std::string characters(std::size_t lo, std::size_t hi) {
    return lo == hi ? std::to_string(lo) + " characters"
                    : std::to_string(lo) + " to " + std::to_string(hi) + " characters";
}

// A text of `lo` to `hi` characters.
Value text(std::string Scenario::*field, std::size_t lo, std::size_t hi) {
    return {characters(lo, hi), [=](Scenario& sc, std::string_view v, Refusal&) {
                v = trim(v);
                if (v.size() < lo || v.size() > hi) {
                    return false;
                }
                sc.*field = std::string(v);
                return true;
            }};
}

// A line of the running software, added to its lines: what fits one frame.
Value line(std::vector<std::string> Scenario::*field) {
    return {"a line of " + characters(1, 255), [=](Scenario& sc, std::string_view v, Refusal&) {
                v = trim(v);
                if (v.empty() || v.size() > 255) {
                    return false;
                }
                (sc.*field).emplace_back(v);
                return true;
            }};
}

// A probability: a finite number from 0 to 1.
Value probability(double Scenario::*field) {
    return {"0 to 1", [=](Scenario& sc, std::string_view v, Refusal&) {
                v = trim(v);
                double p = 0;
                const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
                if (v.empty() || ec != std::errc{} || end != v.data() + v.size() ||
                    !std::isfinite(p) || p < 0 || p > 1) {
                    return false;
                }
                sc.*field = p;
                return true;
            }};
}

bool parse_chip(std::string_view s, FlashChip& chip) {
    const auto parts = split(s, ':');
    return parts.size() == 2 && number_in(parts[0], 0, 0xFFFF, chip.manufacturer) &&
           number_in(parts[1], 0, 0xFFFF, chip.device);
}

Value chips() {
    return {"`MID:DID`, or two as `MID:DID/MID:DID`",
            [](Scenario& sc, std::string_view v, Refusal&) {
                std::vector<FlashChip> chips;
                for (const auto part : split(v, '/')) {
                    FlashChip chip;
                    if (!parse_chip(part, chip)) {
                        return false;
                    }
                    chips.push_back(chip);
                }
                if (chips.size() > 2) {
                    return false;
                }
                sc.chips = chips;
                return true;
            }};
}

// A file the phone writes: one it can create or write, found so when the option is read rather
// than when the flash is due.
Value output_file(std::string Scenario::*field) {
    return {"a file name", [=](Scenario& sc, std::string_view v, Refusal& refusal) {
                const std::string path(trim(v));
                if (path.empty()) {
                    return false;
                }
                struct stat st {};
                const bool exists = ::stat(path.c_str(), &st) == 0;
                // The folder by the host's separators ("\\" on Windows too).
                const std::string dir = std::filesystem::path(path).parent_path().string();
                const std::string probe = exists ? path : (dir.empty() ? "." : dir);
                if ((exists && !S_ISREG(st.st_mode)) || ::access(probe.c_str(), W_OK) != 0) {
                    const std::string reason = exists && !S_ISREG(st.st_mode)
                                                   ? "it is not a regular file"
                                                   : std::strerror(errno);
                    refusal.why = "cannot write '" + path + "': " + reason;
                    return false;
                }
                sc.*field = path;
                return true;
            }};
}

// --- steps ----------------------------------------------------------------------------------

// Which steps an option can be placed at.
enum class StepsOf : uint8_t {
    Any,      // every step, and #N (silent, power_cut, burst)
    BootRom,  // the boot ROM's answered steps: knock, boot1 ... boot10, switch
    Blocks,   // the blocks of the block protocol, and #N
};

bool boot_block_step(std::string_view name) {
    uint32_t n = 0;
    return name.starts_with("boot") && name.size() > 4 && name[4] != '0' &&
           number_in(name.substr(4), 1, kMaxBootBlockStep, n) &&
           name.find_first_not_of("0123456789", 4) == std::string_view::npos;
}

bool takes_place(StepPlace place, StepsOf steps) {
    return steps == StepsOf::Any || (steps == StepsOf::BootRom && place == StepPlace::BootRom) ||
           (steps == StepsOf::Blocks && place == StepPlace::Block);
}

std::string step_list(StepsOf steps) {
    std::string out;
    for (const StepName& s : kStepNames) {
        if (takes_place(s.place, steps)) {
            out += (out.empty() ? "" : ", ") + std::string(s.name);
        }
    }
    if (steps != StepsOf::Blocks) {
        out += ", boot1 ... boot" + std::to_string(kMaxBootBlockStep);
    }
    if (steps != StepsOf::BootRom) {
        out += ", mi_xx, #N";
    }
    return out;
}

// "NAME", "NAME@N" or "#N" as a step `steps` holds; false, with the reason where the name is the
// fault, for anything else.
bool parse_step(std::string_view s, StepsOf steps, StepRef& step, Refusal& refusal) {
    s = trim(s);
    if (!s.empty() && s[0] == '#') {
        if (steps == StepsOf::BootRom) {
            refusal.why = "'" + std::string(s) +
                          "': #N counts blocks of the block protocol, not "
                          "the boot ROM's steps";
            return false;
        }
        return number_in(s.substr(1), 1, 0xFFFFFFFF, step.block);
    }
    const auto at = s.find('@');
    std::string name(trim(s.substr(0, at)));
    if (at != std::string_view::npos &&
        !number_in(s.substr(at + 1), 1, 0xFFFFFFFF, step.occurrence)) {
        return false;
    }
    bool known = steps != StepsOf::Blocks && boot_block_step(name);
    for (const StepName& n : kStepNames) {
        known = known || (n.name == name && takes_place(n.place, steps));
    }
    if (!known && steps != StepsOf::BootRom && name.size() == 5 && name.starts_with("mi_")) {
        uint8_t mi = 0;
        if (const auto hex = parse_number("0x" + name.substr(3)); hex && *hex <= 0xFF) {
            mi = static_cast<uint8_t>(*hex);
            if (const auto named = mi_step_name(mi)) {
                refusal.why = "step '" + name + "' is called '" + std::string(*named) + "'";
                return false;
            }
            char text[8];
            std::snprintf(text, sizeof text, "mi_%02x", mi);
            name = text;
            known = true;
        }
    }
    if (!known) {
        refusal.why = "unknown step '" + name + "' (" + step_list(steps) + ")";
        return false;
    }
    step.name = std::move(name);
    return true;
}

StepRef& step_of(StepRef& step) {
    return step;
}
template <typename F>
StepRef& step_of(F& fault) {
    return fault.step;
}

// A fault at a step: "STEP" and then the values `rest` reads from the parts (`min_parts` to
// `max_parts` parts in all), added to the scenario's list.
template <typename F>
Value fault(std::string values, std::vector<F> Scenario::*list, StepsOf steps,
            std::size_t min_parts, std::size_t max_parts,
            bool (*rest)(F&, const std::vector<std::string_view>&)) {
    return {std::move(values), [=](Scenario& sc, std::string_view v, Refusal& refusal) {
                const auto parts = split(v, ':');
                F f{};
                if (parts.size() < min_parts || parts.size() > max_parts ||
                    !parse_step(parts[0], steps, step_of(f), refusal) || !rest(f, parts)) {
                    return false;
                }
                (sc.*list).push_back(f);
                return true;
            }};
}

// --- the table ------------------------------------------------------------------------------

enum class Section : uint8_t { Phone, Software, Running, Faults };

struct OptionRow {
    std::string_view name;
    Section section;
    std::string_view default_text;
    std::string_view meaning;
    Value value;
};

// The table, a part for each section of option_tables(): the phone.
std::vector<OptionRow> phone_rows() {
    using S = Section;
    return {
        {"family", S::Phone, "1",
         "boot family: 0 Plix/HiPlix, 1 and 2 V4, 3 and 4 E-Plix, 5 E-Plix-Plus",
         number(&Scenario::family, 0, kFamilyCount - 1)},
        {"asic", S::Phone, "mosbruck",
         "the boot ROM refuses the first boot block of the other ASIC",
         names(&Scenario::asic, {{"lindhaven", Asic::Lindhaven}, {"mosbruck", Asic::Mosbruck}})},
        {"flash", S::Phone, "`0x0001:0x225B`", "the flash chips", chips()},
        {"flash_size", S::Phone, "8", "flash size in 128 KB units",
         number(&Scenario::flash_units, 1, 0xFFFF)},
        {"sector_kb", S::Phone, "64", "erase block size in KB; the flash holds 1 to 256 blocks",
         number(&Scenario::sector_kb, 1, 4096)},
        {"flash_init", S::Phone, "old",
         "`old`: the previous software fills the flash (no byte erased); `erased`",
         names(&Scenario::flash_init,
               {{"old", FlashInit::OldSoftware}, {"erased", FlashInit::Erased}})},
        {"flash_known", S::Phone, "yes", "what the update software makes of the chip",
         names(&Scenario::flash_known, {{"yes", FlashKnown::Supported},
                                        {"unsupported", FlashKnown::Unsupported},
                                        {"no", FlashKnown::Unknown}})},
        {"we_type", S::Phone, "any",
         "the write-enable type the chip needs; with another one it does not answer",
         byte(&Scenario::we_type, {{"any", std::nullopt}})},
        {"erase_area_ms", S::Phone, "1000", "time of one area erase",
         number(&Scenario::erase_area_ms, 0, 3'600'000)},
        {"erase_flash_ms", S::Phone, "8000", "time of the whole-flash erase",
         number(&Scenario::erase_flash_ms, 0, 3'600'000)},
        {"mask", S::Phone, "0xA3",
         "E-Plix mask number, the answer to 55h (any byte, to test a wrong one)",
         byte(&Scenario::mask)},
        {"rate_switch", S::Phone, "yes", "E-Plix: whether the boot ROM takes a higher rate",
         yes_no(&Scenario::rate_switch)},
        {"switch_baud", S::Phone, "auto",
         "E-Plix: the rate the switch block sets; `auto`: the rate the PC asks for",
         number(&Scenario::switch_baud, 300, 4'000'000, {{"auto", kRateAuto}})},
        {"boot_baud", S::Phone, "28800 (Plix/V4), 57600 (E-Plix)", "the boot ROM's rate",
         number(&Scenario::boot_baud, 300, 4'000'000)},
        {"update_baud", S::Phone, "the loader block's",
         "Plix/V4 loader rate whatever block came; `auto`: the PC's. Unset: the rate the last boot "
         "block sets (see the choices), and for a block the phone does not know 57600 (family 0), "
         "115200 (1, 2), 57600 with `cable=trace`",
         number(&Scenario::update_baud, 300, 4'000'000, {{"auto", kRateAuto}})},
        {"cable", S::Phone, "boot_box",
         "`boot_box`: CTS does not follow RTS; `trace`: CTS follows the PC's RTS; `null_modem`",
         names(&Scenario::cable, {{"boot_box", Cable::BootBox},
                                  {"trace", Cable::Trace},
                                  {"null_modem", Cable::NullModem}})},
        {"power", S::Phone, "ignition",
         "`ignition`: switched on by the PC's DTR; `on`: switched on by the operator",
         names(&Scenario::power, {{"ignition", Power::Ignition}, {"on", Power::Switched}})},
        {"power_on_ms", S::Phone, "0",
         "with `power=on` (or a pty): when the operator switches the phone on",
         number(&Scenario::power_on_ms, 0, 3'600'000)},
        {"pulse_min_ms", S::Phone, "150",
         "Plix/V4: the shortest ignition pulse that starts the boot ROM",
         number(&Scenario::pulse_min_ms, 0, 60'000)},
        {"pulse_max_ms", S::Phone, "300",
         "Plix/V4: the longest ignition pulse that starts the boot ROM",
         number(&Scenario::pulse_max_ms, 1, 60'000)},
        {"rom_start_ms", S::Phone, "5", "time from switching on to the boot ROM listening",
         number(&Scenario::rom_start_ms, 0, 60'000)},
        {"boot_blocks", S::Phone, "4", "Plix/V4: blocks the boot ROM takes before the loader runs",
         number(&Scenario::boot_blocks, 1, kMaxBootBlockStep)},
        {"loader_start_ms", S::Phone, "20",
         "time from the last boot block to the loader's greeting",
         number(&Scenario::loader_start_ms, 0, 60'000)},
        {"reply_us", S::Phone, "200", "the phone's reaction time to a byte or a block",
         number(&Scenario::reply_us, 0, 1'000'000)},
        {"compression", S::Phone, "yes for family 3, else no",
         "whether the update software decompresses", yes_no(&Scenario::compression)},
        {"start", S::Phone, "rom",
         "`rom`: switched on, the boot ROM waits to be booted; `loader`: the phone was booted "
         "beforehand, and its boot-strap loader waits for the go-ahead (ACK) and the update "
         "software (no greeting)",
         names(&Scenario::start, {{"rom", Start::BootRom}, {"loader", Start::Loader}})},
        {"loader_parity", S::Phone, "even (Plix/V4), none (E-Plix)",
         "with `start=loader`: the parity the loader listens with, at `update_baud` (E-Plix: "
         "`update_baud`, else 57600)",
         names(&Scenario::loader_even_parity, {{"even", true}, {"none", false}})},
        {"flash_dump", S::Phone, "none",
         "a file that receives the whole flash (its bytes from address 0) when an update ends "
         "(statistics or split values answered, or aborted), when the phone loses its power, and "
         "when it is put away; one that cannot be written is refused",
         output_file(&Scenario::flash_dump)},
    };
}

// The software in the phone and its statistics.
std::vector<OptionRow> software_rows() {
    using S = Section;
    return {
        {"sw_info", S::Software, "yes", "`none`: the phone has no software information (all FFh)",
         yes_no(&Scenario::has_sw_info, {{"none", false}})},
        {"sw_date", S::Software, "14.03.00", "software date", text(&Scenario::sw_date, 8, 8)},
        {"sw_time", S::Software, "14:58:38", "software time", text(&Scenario::sw_time, 8, 8)},
        {"project", S::Software, "S25", "project name", text(&Scenario::project, 1, 16)},
        {"sw_version", S::Software, "0x10", "software version byte", byte(&Scenario::sw_version)},
        {"split_id", S::Software, "0xFFFFFFFF", "split identifier",
         number(&Scenario::split_id, 0, 0xFFFFFFFF)},
        {"last_date", S::Software, "01.02.01", "date of the previous programming",
         text(&Scenario::last_date, 8, 8)},
        {"last_time", S::Software, "10:00:00", "time of the previous programming",
         text(&Scenario::last_time, 8, 8)},
        {"updates", S::Software, "0", "update operations so far",
         number(&Scenario::updates, 0, 0xFFFF)},
        {"erase_pulses", S::Software, "1", "erase pulses an erasure takes",
         number(&Scenario::erase_pulses, 0, 0xFFFF)},
        {"interruptions", S::Software, "0", "update interruptions so far",
         number(&Scenario::interruptions, 0, 0xFFFF)},
        {"statistics", S::Software, "50",
         "data bytes of the statistics answer (bytes beyond 50 are 00h); `none`: no answer to the "
         "end block",
         number(&Scenario::statistics_bytes, 0, 66, {{"none", std::nullopt}})},
        {"flash_code", S::Software, "chip",
         "`chip`: the flash-code answer's result as the chip and `flash_known` make it; a byte: "
         "that result in its place (an update software the PC does not know)",
         byte(&Scenario::flash_code_result, {{"chip", std::nullopt}})},
        {"erase_info", S::Software, "0x10", "the byte the answer to the whole-flash erase reports",
         byte(&Scenario::erase_info)},
    };
}

// The running software and its service bus.
std::vector<OptionRow> running_rows() {
    using S = Section;
    return {
        {"running", S::Running, "no",
         "`yes`: the phone is on and runs its software when the session starts",
         yes_no(&Scenario::running)},
        {"bus_baud", S::Running, "57600", "the service bus's rate (8N1)",
         number(&Scenario::bus_baud, 300, 4'000'000)},
        {"at_mode", S::Running, "no",
         "`yes`: the software starts with its serial interface in AT-command mode",
         yes_no(&Scenario::at_mode)},
        {"at_baud", S::Running, "19200", "the rate of AT-command mode (8N1)",
         number(&Scenario::at_baud, 300, 4'000'000)},
        {"at_wake", S::Running, "any",
         "the command that turns the bus on: `hqwe` (AT^HQWE=1), `hkdl` (AT^HKDL=1), `any`",
         names(&Scenario::at_wake,
               {{"any", AtWake::Any}, {"hqwe", AtWake::Hqwe}, {"hkdl", AtWake::Hkdl}})},
        {"battery_mv", S::Running, "3900", "battery voltage in millivolts (command 02h)",
         number(&Scenario::battery_mv, 0, 0xFFFF)},
        {"ignition_line", S::Running, "ok",
         "what command 01h reports: `ok` the PC's DTR, `high` always on, `low` always off",
         names(&Scenario::ignition_line, {{"ok", IgnitionLine::Follows},
                                          {"high", IgnitionLine::StuckHigh},
                                          {"low", IgnitionLine::StuckLow}})},
        {"off_repeat", S::Running, "no",
         "the switch-off must be repeated (command 05h, bit 7 of the word at 00FFC0h)",
         yes_no(&Scenario::off_repeat)},
        {"off_commands", S::Running, "1",
         "switch-off commands (04h) it takes before it switches itself off",
         number(&Scenario::off_commands, 1, 1000)},
        {"off_ms", S::Running, "50", "from the last switch-off command to silence",
         number(&Scenario::off_ms, 0, 60'000)},
        {"answer_ms", S::Running, "2", "the software's reaction time to a frame",
         number(&Scenario::answer_ms, 0, 60'000)},
        {"restart_ms", S::Running, "500",
         "with `restart=self`: from the end of an update to the new software running",
         number(&Scenario::restart_ms, 0, 600'000)},
        {"restart", S::Running, "self",
         "after an update: `self` the new software starts by itself; `switch_on` the phone is off "
         "until a power-on handshake switches it on; `never` it stays silent (the new software "
         "does not start)",
         names(&Scenario::restart, {{"self", Restart::Self},
                                    {"switch_on", Restart::SwitchOn},
                                    {"never", Restart::Never}})},
        {"power_on", S::Running, "by family",
         "the power-on code of a phone that is off: `ignition` (the ignition switch-on; families "
         "0, 1, 2, 4), `wake` (the E-Plix wake; family 3), `both` (family 5), `none`; `wake` and "
         "`both` only for families 3 to 5",
         names(&Scenario::power_on_code, {{"none", PowerOnCode::None},
                                          {"ignition", PowerOnCode::Ignition},
                                          {"wake", PowerOnCode::Wake},
                                          {"both", PowerOnCode::Both}})},
        {"startup_wait", S::Running, "0x0100",
         "what the ignition code reports as its start-up time, in units of 1.024 ms (FFFFh: 128 "
         "units)",
         number(&Scenario::startup_wait, 0, 0xFFFF)},
        {"no_answer", S::Running, "", "a query it leaves unanswered (may be given more than once)",
         names_added(&Scenario::no_answer, {{"ignition", Query::Ignition},
                                            {"battery", Query::Battery},
                                            {"version", Query::Version},
                                            {"off_repeat", Query::OffRepeat},
                                            {"name", Query::Name},
                                            {"date", Query::Date},
                                            {"alive", Query::Alive},
                                            {"memory", Query::Memory}})},
        {"memory_reads", S::Running, "all",
         "the memory reads it answers in all; later ones go unanswered (a phone that stops "
         "answering while its flash is read back)",
         number(&Scenario::memory_reads, 0, 0xFFFFFFFF)},
        {"text", S::Running, "",
         "a line the software writes on the bus, frame type 09h (more than once: several lines)",
         line(&Scenario::texts)},
        {"updated_text", S::Running, "",
         "a line the software written by an update writes in place of `text` (`EXIT 3`: it does "
         "not work)",
         line(&Scenario::updated_texts)},
        {"text_ms", S::Running, "1000",
         "the lines are written this long after the software starts, and again every as long; 0: "
         "once, at the start",
         number(&Scenario::text_ms, 0, 600'000)},
    };
}

// Faults on cue.
std::vector<OptionRow> fault_rows() {
    using S = Section;
    return {
        {"nak", S::Faults, "",
         "refuse the Nth block (or the block of that step) K times (1 to 1000, default once), then "
         "take it; K of 10 is a NAK storm",
         Value{"`N[:K]`, `STEP[:K]`",
               [](Scenario& sc, std::string_view v, Refusal& refusal) {
                   const auto parts = split(v, ':');
                   NakFault f;
                   // A number is the Nth block of the block protocol, anything else a step.
                   const bool numbered = parse_number(parts[0]).has_value();
                   if (parts.size() > 2 ||
                       (numbered ? !number_in(parts[0], 1, 0xFFFFFFFF, f.block)
                                 : !parse_step(parts[0], StepsOf::Blocks, f.step, refusal)) ||
                       (parts.size() == 2 && !number_in(parts[1], 1, 1000, f.times))) {
                       return false;
                   }
                   sc.naks.push_back(f);
                   return true;
               }}},
        {"silent", S::Faults, "", "from that step on the phone sends nothing at all",
         fault<StepRef>("`STEP`", &Scenario::silent, StepsOf::Any, 1, 1,
                        [](StepRef&, const std::vector<std::string_view>&) { return true; })},
        {"power_cut", S::Faults, "",
         "the phone loses power as that step's block or byte arrives (before it answers), or MS "
         "milliseconds later (in the middle of an erase, say); it stays dead, whatever the line "
         "and the ignition do, with its flash as the cut left it, until it is switched on again "
         "(`SimPhone::power_cycle`, phonesim's `--restart`)",
         fault<PowerCutFault>("`STEP[:MS]`", &Scenario::power_cuts, StepsOf::Any, 1, 2,
                              [](PowerCutFault& f, const std::vector<std::string_view>& parts) {
                                  return parts.size() == 1 ||
                                         number_in(parts[1], 0, 600'000, f.after_ms);
                              })},
        {"burst", S::Faults, "",
         "a burst of noise from that step on: the next N bytes on the line (1 to 100000, default "
         "8), in either direction, have one bit of their frame flipped each",
         fault<BurstFault>("`STEP[:N]`", &Scenario::bursts, StepsOf::Any, 1, 2,
                           [](BurstFault& f, const std::vector<std::string_view>& parts) {
                               return parts.size() == 1 || number_in(parts[1], 1, 100'000, f.bytes);
                           })},
        {"error", S::Faults, "",
         "an error block (MI 18h) with that code and up to 60 information bytes in place of the "
         "ACK",
         fault<ErrorFault>("`STEP:CODE[:INFO...]`", &Scenario::errors, StepsOf::Blocks, 2, 62,
                           [](ErrorFault& f, const std::vector<std::string_view>& parts) {
                               f.info.resize(parts.size() - 2);
                               for (std::size_t i = 2; i < parts.size(); ++i) {
                                   if (!byte_of(parts[i], f.info[i - 2])) {
                                       return false;
                                   }
                               }
                               return byte_of(parts[1], f.code);
                           })},
        {"own_block", S::Faults, "",
         "a control block of the phone's own in place of the ACK (default MI 20h, text \"BUSY\")",
         fault<OwnBlockFault>("`STEP[:MI]`", &Scenario::own_blocks, StepsOf::Blocks, 1, 2,
                              [](OwnBlockFault& f, const std::vector<std::string_view>& parts) {
                                  return parts.size() == 1 || byte_of(parts[1], f.mi);
                              })},
        {"rom_answer", S::Faults, "",
         "the boot ROM answers BYTE in place of its prompt (`boot2:0xFF`); at every occurrence of "
         "the step, or with `@N` at the Nth only (`boot2@1:0x15`: refused once, then taken)",
         fault<RomAnswerFault>("`STEP:BYTE`", &Scenario::rom_answers, StepsOf::BootRom, 2, 2,
                               [](RomAnswerFault& f, const std::vector<std::string_view>& parts) {
                                   f.every = parts[0].find('@') == std::string_view::npos;
                                   return byte_of(parts[1], f.byte);
                               })},
        {"memory_error", S::Faults, "",
         "E-Plix: the RAM test after block 2 fails with CODE (11h, 12h, 13h ...)",
         byte(&Scenario::memory_error)},
        {"flash_fault", S::Faults, "",
         "the flash cell at ADDRESS takes a wrong value: the byte a record programs there is "
         "stored with the bits of MASK (not 0) changed, and the phone acknowledges the record as "
         "if all were well",
         Value{"`ADDRESS:MASK`",
               [](Scenario& sc, std::string_view v, Refusal&) {
                   const auto parts = split(v, ':');
                   Scenario::FlashFault f;
                   if (parts.size() != 2 || !number_in(parts[0], 0, 0xFFFFFFFF, f.address) ||
                       !byte_of(parts[1], f.mask) || f.mask == 0) {
                       return false;
                   }
                   sc.flash_faults.push_back(f);
                   return true;
               }}},
        {"noise", S::Faults, "0",
         "each frame, in each direction, has one of its bits (start, data, parity or stop) flipped "
         "on the wire with that probability",
         probability(&Scenario::noise)},
        {"loss", S::Faults, "0", "each byte, in each direction, is lost with that probability",
         probability(&Scenario::loss)},
        {"seed", S::Faults, "1", "seed of the noise; the same seed gives the same session",
         number(&Scenario::seed, 0, 0xFFFFFFFF)},
        {"replay",
         S::Faults,
         "none",
         "the update software answers as a trace file of the PC's tool recorded (see \"Replaying a "
         "trace\")",
         {"a trace file",
          [](Scenario& sc, std::string_view v, Refusal& refusal) {
              std::string error;
              auto dialogue = read_replay(std::string(trim(v)), error);
              if (!dialogue) {
                  refusal.why = error.substr(5);  // without "sim: "
                  return false;
              }
              sc.replay_file = std::string(trim(v));
              sc.replay = std::move(dialogue);
              return true;
          }}},
    };
}

const std::vector<OptionRow>& option_rows() {
    static const std::vector<OptionRow> rows = [] {
        std::vector<OptionRow> all;
        for (std::vector<OptionRow> (*section)() :
             {phone_rows, software_rows, running_rows, fault_rows}) {
            std::vector<OptionRow> part = section();
            all.insert(all.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
        }
        return all;
    }();
    return rows;
}

const OptionRow* find_option(std::string_view name) {
    for (const OptionRow& row : option_rows()) {
        if (row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

// A scenario is a few lines: a file that is longer is none.
constexpr std::size_t kMaxScenarioFileBytes = 64 * 1024;

// The text of a scenario file. Only a regular file is read (a FIFO or a device would keep the
// phone waiting or reading for ever), and only up to the bound.
bool read_scenario_file(const std::string& path, std::string& text, std::string& error) {
    const platform::WholeFile file = platform::read_regular_file(path, kMaxScenarioFileBytes);
    if (file.error == platform::kNotRegularFile || file.error == EISDIR) {
        error = "sim: scenario file '" + path + "' is not a regular file";
    } else if (file.error == EFBIG) {
        error = "sim: cannot read scenario file '" + path + "' (at most " +
                std::to_string(kMaxScenarioFileBytes) + " bytes)";
    } else if (file.error != 0) {
        error = "sim: cannot read scenario file '" + path + "'";
    } else {
        text.assign(file.bytes.begin(), file.bytes.end());
        return true;
    }
    return false;
}

bool apply_one(std::string_view item, Scenario& scenario, std::string& error) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
        error = "sim: option '" + std::string(item) + "' has no value";
        return false;
    }
    const std::string_view key = trim(item.substr(0, eq));
    const std::string_view value = trim(item.substr(eq + 1));
    if (key == "file") {
        return apply_file(std::string(value), scenario, error);
    }
    const OptionRow* row = find_option(key);
    if (row == nullptr) {
        error = "sim: unknown option '" + std::string(key) + "'";
        return false;
    }
    Refusal refusal;
    if (!row->value.set(scenario, value, refusal)) {
        error = refusal.why.empty()
                    ? "sim: bad value '" + std::string(value) + "' for '" + std::string(key) + "'"
                    : "sim: " + std::string(key) + "=" + std::string(value) + ": " + refusal.why;
        return false;
    }
    return true;
}

std::string table_row(std::string_view a, std::string_view b, std::string_view c,
                      std::string_view d) {
    return "| " + std::string(a) + " | " + std::string(b) + " | " + std::string(c) + " | " +
           std::string(d) + " |\n";
}

}  // namespace

bool apply_options(std::string_view text, Scenario& scenario, std::string& error) {
    text = trim(text);
    if (text == "sim") {
        return true;
    }
    if (text.starts_with("sim:")) {
        text.remove_prefix(4);
    }
    if (trim(text).empty()) {
        return true;
    }
    for (const auto item : split(text, ',')) {
        if (item.empty()) {
            continue;
        }
        if (!apply_one(item, scenario, error)) {
            return false;
        }
    }
    return true;
}

bool apply_file(const std::string& path, Scenario& scenario, std::string& error) {
    std::string text;
    if (!read_scenario_file(path, text, error)) {
        return false;
    }
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string_view item = trim(line);
        if (item.empty() || item[0] == '#') {
            continue;
        }
        if (trim(item.substr(0, item.find('='))) == "file") {
            error = "sim: " + path + ":" + std::to_string(number) + ": files do not nest";
            return false;
        }
        if (!apply_one(item, scenario, error)) {
            error = "sim: " + path + ":" + std::to_string(number) + ": " + error.substr(5);
            return false;
        }
    }
    return true;
}

std::string option_tables() {
    static constexpr std::pair<Section, std::string_view> kSections[] = {
        {Section::Phone, "The phone:\n"},
        {Section::Software, "The software in the phone and its statistics:\n"},
        {Section::Running,
         "The running software and its service bus (see \"The running phone\" below):\n"},
        {Section::Faults,
         "Faults on cue (`nak`, `silent`, `power_cut`, `burst`, `error`, `own_block`, "
         "`rom_answer` and `flash_fault` may be given more than once):\n"},
    };
    std::string out;
    for (const auto& [section, title] : kSections) {
        out += (out.empty() ? "" : "\n") + std::string(title) + "\n";
        out += table_row("option", "values", "default", "meaning") + "|---|---|---|---|\n";
        for (const OptionRow& row : option_rows()) {
            if (row.section == section) {
                out += table_row(code(row.name), row.value.values, row.default_text, row.meaning);
            }
        }
    }
    out +=
        "\nSteps (a STEP above: a name, `NAME@N` for its Nth occurrence in the session, or "
        "`#N` for the Nth block of the block protocol whatever it is, repeats of a block not "
        "counted again; a name or a step the option cannot act at is refused):\n\n";
    out +=
        "| step | where | `silent`, `power_cut`, `burst` | `rom_answer` | `nak`, `error`, "
        "`own_block` |\n"
        "|---|---|---|---|---|\n";
    auto step_row = [&](std::string_view name, std::string_view what, StepPlace place) {
        const char* yes = "yes";
        out += "| " + std::string(name) + " | " + std::string(what) + " | " + yes + " | " +
               (takes_place(place, StepsOf::BootRom) ? yes : "") + " | " +
               (takes_place(place, StepsOf::Blocks) ? yes : "") + " |\n";
    };
    step_row("`boot1` ... `boot" + std::to_string(kMaxBootBlockStep) + "`",
             "boot ROM: the Nth boot block", StepPlace::BootRom);
    for (const StepName& s : kStepNames) {
        char what[48];
        if (s.mi) {
            std::snprintf(what, sizeof what, "update software: MI %02Xh", *s.mi);
        }
        step_row(code(s.name), s.mi ? std::string_view(what) : s.what, s.place);
    }
    step_row("`mi_xx`", "update software: a block of another MI (two hexadecimal digits)",
             StepPlace::Block);
    step_row("`#N`", "the Nth block of the block protocol", StepPlace::Block);
    return out;
}

}  // namespace sim
