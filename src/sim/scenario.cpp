#include "sim/scenario.h"

#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <sstream>

#include "platform/files.h"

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

std::optional<double> parse_probability(std::string_view s) {
    s = trim(s);
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < 0 || v > 1) {
        return std::nullopt;
    }
    return v;
}

// A value by its name; false for a name the table does not hold.
template <typename T>
bool named(std::string_view v, const std::map<std::string_view, T>& names, T& out) {
    const auto it = names.find(trim(v));
    if (it == names.end()) {
        return false;
    }
    out = it->second;
    return true;
}

std::optional<bool> parse_yes_no(std::string_view s) {
    s = trim(s);
    if (s == "yes" || s == "on" || s == "1") {
        return true;
    }
    if (s == "no" || s == "off" || s == "0") {
        return false;
    }
    return std::nullopt;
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

bool parse_chip(std::string_view s, FlashChip& chip) {
    const auto parts = split(s, ':');
    return parts.size() == 2 && number_in(parts[0], 0, 0xFFFF, chip.manufacturer) &&
           number_in(parts[1], 0, 0xFFFF, chip.device);
}

bool parse_step(std::string_view s, StepRef& step) {
    s = trim(s);
    if (!s.empty() && s[0] == '#') {
        return number_in(s.substr(1), 1, 0xFFFFFFFF, step.block);
    }
    const auto at = s.find('@');
    step.name = std::string(trim(s.substr(0, at)));
    if (step.name.empty()) {
        return false;
    }
    return at == std::string_view::npos ||
           number_in(s.substr(at + 1), 1, 0xFFFFFFFF, step.occurrence);
}

// A text field of the phone's software information: exactly 8 characters.
bool eight_chars(std::string_view s, std::string& out) {
    s = trim(s);
    if (s.size() != 8) {
        return false;
    }
    out = std::string(s);
    return true;
}

bool yes_no_into(std::string_view s, bool& field) {
    const auto b = parse_yes_no(s);
    if (b) {
        field = *b;
    }
    return b.has_value();
}

// A text line of the running software: what fits one frame.
bool text_line(std::string_view s, std::vector<std::string>& lines) {
    s = trim(s);
    if (s.empty() || s.size() > 255) {
        return false;
    }
    lines.emplace_back(s);
    return true;
}

using Setter = std::function<bool(Scenario&, std::string_view)>;

const std::map<std::string, Setter, std::less<>>& setters() {
    static const std::map<std::string, Setter, std::less<>> table = {
        {"family", [](Scenario& sc, std::string_view v) { return number_in(v, 0, kFamilyCount - 1, sc.family); }},
        {"asic",
         [](Scenario& sc, std::string_view v) {
             v = trim(v);
             if (v == "lindhaven") {
                 sc.asic = Asic::Lindhaven;
             } else if (v == "mosbruck") {
                 sc.asic = Asic::Mosbruck;
             } else {
                 return false;
             }
             return true;
         }},
        {"flash",
         [](Scenario& sc, std::string_view v) {
             std::vector<FlashChip> chips;
             for (const auto part : split(v, '/')) {
                 FlashChip chip;
                 if (!parse_chip(part, chip)) {
                     return false;
                 }
                 chips.push_back(chip);
             }
             if (chips.empty() || chips.size() > 2) {
                 return false;
             }
             sc.chips = chips;
             return true;
         }},
        {"flash_size",
         [](Scenario& sc, std::string_view v) { return number_in(v, 1, 0xFFFF, sc.flash_units); }},
        {"sector_kb",
         [](Scenario& sc, std::string_view v) { return number_in(v, 1, 4096, sc.sector_kb); }},
        {"flash_init",
         [](Scenario& sc, std::string_view v) {
             v = trim(v);
             if (v == "old") {
                 sc.flash_init = FlashInit::OldSoftware;
             } else if (v == "erased") {
                 sc.flash_init = FlashInit::Erased;
             } else {
                 return false;
             }
             return true;
         }},
        {"flash_known",
         [](Scenario& sc, std::string_view v) {
             v = trim(v);
             if (v == "yes") {
                 sc.flash_known = FlashKnown::Supported;
             } else if (v == "unsupported") {
                 sc.flash_known = FlashKnown::Unsupported;
             } else if (v == "no") {
                 sc.flash_known = FlashKnown::Unknown;
             } else {
                 return false;
             }
             return true;
         }},
        {"we_type",
         [](Scenario& sc, std::string_view v) {
             if (trim(v) == "any") {
                 sc.we_type.reset();
                 return true;
             }
             uint8_t t = 0;
             if (!byte_of(v, t)) {
                 return false;
             }
             sc.we_type = t;
             return true;
         }},
        {"erase_area_ms",
         [](Scenario& sc, std::string_view v) {
             return number_in(v, 0, 3'600'000, sc.erase_area_ms);
         }},
        {"erase_flash_ms",
         [](Scenario& sc, std::string_view v) {
             return number_in(v, 0, 3'600'000, sc.erase_flash_ms);
         }},
        {"mask", [](Scenario& sc, std::string_view v) { return byte_of(v, sc.mask); }},
        {"rate_switch",
         [](Scenario& sc, std::string_view v) {
             const auto b = parse_yes_no(v);
             sc.rate_switch = b.value_or(false);
             return b.has_value();
         }},
        {"switch_baud",
         [](Scenario& sc, std::string_view v) {
             if (trim(v) == "auto") {
                 sc.switch_baud = kRateAuto;
                 return true;
             }
             return number_in(v, 300, 4'000'000, sc.switch_baud);
         }},
        {"boot_baud",
         [](Scenario& sc, std::string_view v) {
             uint32_t rate = 0;
             if (!number_in(v, 300, 4'000'000, rate)) {
                 return false;
             }
             sc.boot_baud = rate;
             return true;
         }},
        {"update_baud",
         [](Scenario& sc, std::string_view v) {
             if (trim(v) == "auto") {
                 sc.update_baud = kRateAuto;
                 return true;
             }
             uint32_t rate = 0;
             if (!number_in(v, 300, 4'000'000, rate)) {
                 return false;
             }
             sc.update_baud = rate;
             return true;
         }},
        {"cable",
         [](Scenario& sc, std::string_view v) {
             v = trim(v);
             if (v == "boot_box") {
                 sc.cable = Cable::BootBox;
             } else if (v == "trace") {
                 sc.cable = Cable::Trace;
             } else if (v == "null_modem") {
                 sc.cable = Cable::NullModem;
             } else {
                 return false;
             }
             return true;
         }},
        {"power",
         [](Scenario& sc, std::string_view v) {
             v = trim(v);
             if (v == "ignition") {
                 sc.power = Power::Ignition;
             } else if (v == "on") {
                 sc.power = Power::Switched;
             } else {
                 return false;
             }
             return true;
         }},
        {"power_on_ms",
         [](Scenario& sc, std::string_view v) {
             return number_in(v, 0, 3'600'000, sc.power_on_ms);
         }},
        {"pulse_min_ms",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 60'000, sc.pulse_min_ms); }},
        {"pulse_max_ms",
         [](Scenario& sc, std::string_view v) { return number_in(v, 1, 60'000, sc.pulse_max_ms); }},
        {"rom_start_ms",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 60'000, sc.rom_start_ms); }},
        {"boot_blocks",
         [](Scenario& sc, std::string_view v) { return number_in(v, 1, 10, sc.boot_blocks); }},
        {"loader_start_ms",
         [](Scenario& sc, std::string_view v) {
             return number_in(v, 0, 60'000, sc.loader_start_ms);
         }},
        {"reply_us",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 1'000'000, sc.reply_us); }},
        {"compression",
         [](Scenario& sc, std::string_view v) {
             sc.compression = parse_yes_no(v);
             return sc.compression.has_value();
         }},
        {"start",
         [](Scenario& sc, std::string_view v) {
             return named(v, {{"rom", Start::BootRom}, {"loader", Start::Loader}}, sc.start);
         }},
        {"loader_parity",
         [](Scenario& sc, std::string_view v) {
             bool even = false;
             if (!named(v, {{"even", true}, {"none", false}}, even)) {
                 return false;
             }
             sc.loader_even_parity = even;
             return true;
         }},
        {"flash_code",
         [](Scenario& sc, std::string_view v) {
             if (trim(v) == "chip") {
                 sc.flash_code_result.reset();
                 return true;
             }
             uint8_t result = 0;
             if (!byte_of(v, result)) {
                 return false;
             }
             sc.flash_code_result = result;
             return true;
         }},
        {"erase_info", [](Scenario& sc, std::string_view v) { return byte_of(v, sc.erase_info); }},
        {"statistics",
         [](Scenario& sc, std::string_view v) {
             if (trim(v) == "none") {
                 sc.statistics_bytes.reset();
                 return true;
             }
             uint32_t bytes = 0;
             if (!number_in(v, 0, 66, bytes)) {
                 return false;
             }
             sc.statistics_bytes = bytes;
             return true;
         }},
        {"flash_dump",
         [](Scenario& sc, std::string_view v) {
             sc.flash_dump = std::string(trim(v));
             return !sc.flash_dump.empty();
         }},
        {"sw_info",
         [](Scenario& sc, std::string_view v) {
             const auto b = parse_yes_no(trim(v) == "none" ? "no" : v);
             sc.has_sw_info = b.value_or(true);
             return b.has_value();
         }},
        {"sw_date", [](Scenario& sc, std::string_view v) { return eight_chars(v, sc.sw_date); }},
        {"sw_time", [](Scenario& sc, std::string_view v) { return eight_chars(v, sc.sw_time); }},
        {"project",
         [](Scenario& sc, std::string_view v) {
             v = trim(v);
             if (v.empty() || v.size() > 16) {
                 return false;
             }
             sc.project = std::string(v);
             return true;
         }},
        {"sw_version", [](Scenario& sc, std::string_view v) { return byte_of(v, sc.sw_version); }},
        {"split_id",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 0xFFFFFFFF, sc.split_id); }},
        {"last_date", [](Scenario& sc, std::string_view v) { return eight_chars(v, sc.last_date); }},
        {"last_time", [](Scenario& sc, std::string_view v) { return eight_chars(v, sc.last_time); }},
        {"updates",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 0xFFFF, sc.updates); }},
        {"erase_pulses",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 0xFFFF, sc.erase_pulses); }},
        {"interruptions",
         [](Scenario& sc, std::string_view v) {
             return number_in(v, 0, 0xFFFF, sc.interruptions);
         }},
        {"running", [](Scenario& sc, std::string_view v) { return yes_no_into(v, sc.running); }},
        {"bus_baud",
         [](Scenario& sc, std::string_view v) { return number_in(v, 300, 4'000'000, sc.bus_baud); }},
        {"at_mode", [](Scenario& sc, std::string_view v) { return yes_no_into(v, sc.at_mode); }},
        {"at_baud",
         [](Scenario& sc, std::string_view v) { return number_in(v, 300, 4'000'000, sc.at_baud); }},
        {"at_wake",
         [](Scenario& sc, std::string_view v) {
             return named(v, {{"any", AtWake::Any}, {"hqwe", AtWake::Hqwe}, {"hkdl", AtWake::Hkdl}},
                          sc.at_wake);
         }},
        {"battery_mv",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 0xFFFF, sc.battery_mv); }},
        {"ignition_line",
         [](Scenario& sc, std::string_view v) {
             return named(v,
                          {{"ok", IgnitionLine::Follows},
                           {"high", IgnitionLine::StuckHigh},
                           {"low", IgnitionLine::StuckLow}},
                          sc.ignition_line);
         }},
        {"off_repeat", [](Scenario& sc, std::string_view v) { return yes_no_into(v, sc.off_repeat); }},
        {"off_commands",
         [](Scenario& sc, std::string_view v) { return number_in(v, 1, 1000, sc.off_commands); }},
        {"off_ms",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 60'000, sc.off_ms); }},
        {"answer_ms",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 60'000, sc.answer_ms); }},
        {"restart_ms",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 600'000, sc.restart_ms); }},
        {"restart",
         [](Scenario& sc, std::string_view v) {
             return named(v,
                          {{"self", Restart::Self},
                           {"switch_on", Restart::SwitchOn},
                           {"never", Restart::Never}},
                          sc.restart);
         }},
        {"power_on",
         [](Scenario& sc, std::string_view v) {
             PowerOnCode code = PowerOnCode::None;
             if (!named(v,
                        {{"none", PowerOnCode::None},
                         {"ignition", PowerOnCode::Ignition},
                         {"wake", PowerOnCode::Wake},
                         {"both", PowerOnCode::Both}},
                        code)) {
                 return false;
             }
             sc.power_on_code = code;
             return true;
         }},
        {"startup_wait",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 0xFFFF, sc.startup_wait); }},
        {"no_answer",
         [](Scenario& sc, std::string_view v) {
             static const std::map<std::string_view, Query> kNames = {
                 {"ignition", Query::Ignition}, {"battery", Query::Battery},
                 {"version", Query::Version},   {"off_repeat", Query::OffRepeat},
                 {"name", Query::Name},         {"date", Query::Date},
                 {"alive", Query::Alive},       {"memory", Query::Memory},
             };
             Query query{};
             if (!named(v, kNames, query)) {
                 return false;
             }
             sc.no_answer.push_back(query);
             return true;
         }},
        {"memory_reads",
         [](Scenario& sc, std::string_view v) {
             uint32_t n = 0;
             if (!number_in(v, 0, 0xFFFFFFFF, n)) {
                 return false;
             }
             sc.memory_reads = n;
             return true;
         }},
        {"flash_fault",
         [](Scenario& sc, std::string_view v) {
             const auto parts = split(v, ':');
             Scenario::FlashFault f;
             if (parts.size() != 2 || !number_in(parts[0], 0, 0xFFFFFFFF, f.address) ||
                 !byte_of(parts[1], f.mask) || f.mask == 0) {
                 return false;
             }
             sc.flash_faults.push_back(f);
             return true;
         }},
        {"text", [](Scenario& sc, std::string_view v) { return text_line(v, sc.texts); }},
        {"updated_text",
         [](Scenario& sc, std::string_view v) { return text_line(v, sc.updated_texts); }},
        {"text_ms",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 600'000, sc.text_ms); }},
        {"memory_error",
         [](Scenario& sc, std::string_view v) {
             uint8_t code = 0;
             if (!byte_of(v, code)) {
                 return false;
             }
             sc.memory_error = code;
             return true;
         }},
        {"rom_answer",
         [](Scenario& sc, std::string_view v) {
             const auto parts = split(v, ':');
             RomAnswerFault f;
             if (parts.size() != 2 || parts[0].empty() || !byte_of(parts[1], f.byte)) {
                 return false;
             }
             f.step = std::string(parts[0]);
             sc.rom_answers.push_back(f);
             return true;
         }},
        {"nak",
         [](Scenario& sc, std::string_view v) {
             const auto parts = split(v, ':');
             NakFault f;
             // A number is the Nth block of the block protocol, anything else a step.
             const bool numbered = parse_number(parts[0]).has_value();
             if (parts.size() > 2 ||
                 (numbered ? !number_in(parts[0], 1, 0xFFFFFFFF, f.block)
                           : !parse_step(parts[0], f.step)) ||
                 (parts.size() == 2 && !number_in(parts[1], 1, 1000, f.times))) {
                 return false;
             }
             sc.naks.push_back(f);
             return true;
         }},
        {"silent",
         [](Scenario& sc, std::string_view v) {
             StepRef step;
             if (!parse_step(v, step)) {
                 return false;
             }
             sc.silent.push_back(step);
             return true;
         }},
        {"power_cut",
         [](Scenario& sc, std::string_view v) {
             const auto parts = split(v, ':');
             PowerCutFault f;
             if (parts.size() > 2 || !parse_step(parts[0], f.step) ||
                 (parts.size() == 2 && !number_in(parts[1], 0, 600'000, f.after_ms))) {
                 return false;
             }
             sc.power_cuts.push_back(f);
             return true;
         }},
        {"burst",
         [](Scenario& sc, std::string_view v) {
             const auto parts = split(v, ':');
             BurstFault f;
             if (parts.size() > 2 || !parse_step(parts[0], f.step) ||
                 (parts.size() == 2 && !number_in(parts[1], 1, 100'000, f.bytes))) {
                 return false;
             }
             sc.bursts.push_back(f);
             return true;
         }},
        {"error",
         [](Scenario& sc, std::string_view v) {
             const auto parts = split(v, ':');
             ErrorFault f;
             if (parts.size() < 2 || !parse_step(parts[0], f.step) || !byte_of(parts[1], f.code)) {
                 return false;
             }
             for (std::size_t i = 2; i < parts.size(); ++i) {
                 uint8_t b = 0;
                 if (!byte_of(parts[i], b)) {
                     return false;
                 }
                 f.info.push_back(b);
             }
             if (f.info.size() > 60) {
                 return false;
             }
             sc.errors.push_back(f);
             return true;
         }},
        {"own_block",
         [](Scenario& sc, std::string_view v) {
             const auto parts = split(v, ':');
             OwnBlockFault f;
             if (parts.size() > 2 || !parse_step(parts[0], f.step) ||
                 (parts.size() == 2 && !byte_of(parts[1], f.mi))) {
                 return false;
             }
             sc.own_blocks.push_back(f);
             return true;
         }},
        {"noise",
         [](Scenario& sc, std::string_view v) {
             const auto p = parse_probability(v);
             sc.noise = p.value_or(0);
             return p.has_value();
         }},
        {"loss",
         [](Scenario& sc, std::string_view v) {
             const auto p = parse_probability(v);
             sc.loss = p.value_or(0);
             return p.has_value();
         }},
        {"seed",
         [](Scenario& sc, std::string_view v) { return number_in(v, 0, 0xFFFFFFFF, sc.seed); }},
        {"replay",
         [](Scenario& sc, std::string_view v) {
             sc.replay_file = std::string(trim(v));
             return !sc.replay_file.empty();
         }},
    };
    return table;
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
    const auto& table = setters();
    const auto it = table.find(key);
    if (it == table.end()) {
        error = "sim: unknown option '" + std::string(key) + "'";
        return false;
    }
    if (!it->second(scenario, value)) {
        error = "sim: bad value '" + std::string(value) + "' for '" + std::string(key) + "'";
        return false;
    }
    return true;
}

}  // namespace

uint32_t Scenario::boot_rate() const {
    if (boot_baud) {
        return *boot_baud;
    }
    return family_row().boot_rate;
}

uint32_t Scenario::update_rate() const {
    if (update_baud) {
        return *update_baud;
    }
    return cable == Cable::Trace ? family_row().loader_trace_rate : family_row().loader_rate;
}

bool Scenario::supports_compression() const {
    return compression.value_or(family_row().compression);
}

PowerOnCode Scenario::power_on_kind() const {
    return power_on_code.value_or(family_row().power_on);
}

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
    return load_replay(scenario, error);
}

bool load_replay(Scenario& scenario, std::string& error) {
    if (scenario.replay_file.empty() ||
        (scenario.replay && scenario.replay->path == scenario.replay_file)) {
        return true;
    }
    scenario.replay = read_replay(scenario.replay_file, error);
    return scenario.replay != nullptr;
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

bool validate(const Scenario& sc, std::string& error) {
    if (sc.family < 0 || sc.family >= kFamilyCount) {
        error = "sim: no boot family " + std::to_string(sc.family);
        return false;
    }
    if (sc.chips.empty() || sc.chips.size() > 2) {
        error = "sim: a phone has one or two flash chips";
        return false;
    }
    if (sc.flash_bytes() % sc.sector_bytes() != 0 || sc.sector_count() == 0 ||
        sc.sector_count() > 256) {
        error = "sim: the flash must be a whole number of 1 to 256 erase blocks";
        return false;
    }
    if (sc.plix() &&
        (sc.power_on_kind() == PowerOnCode::Wake || sc.power_on_kind() == PowerOnCode::Both)) {
        error = "sim: the E-Plix wake is for E-Plix phones (family 3 to 5)";
        return false;
    }
    if (sc.pulse_min_ms > sc.pulse_max_ms) {
        error = "sim: pulse_min_ms is above pulse_max_ms";
        return false;
    }
    return true;
}

}  // namespace sim
