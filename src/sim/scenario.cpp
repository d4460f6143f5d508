#include "sim/scenario.h"

namespace sim {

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
