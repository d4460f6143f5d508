#include "sim/scenario.h"

namespace sim {
namespace {

constexpr uint32_t kPlixBootRate = 28800;    // boot ROM of Plix, HiPlix and V4 phones
constexpr uint32_t kEplixBootRate = 57600;   // E-Plix boot ROM
constexpr uint32_t kPlixUpdateRate = 57600;  // Plix/HiPlix boot-strap loader
constexpr uint32_t kV4UpdateRate = 115200;   // V4 loader behind the boot box
constexpr uint32_t kV4TraceRate = 57600;     // V4 loader for the trace cable

}  // namespace

uint32_t Scenario::boot_rate() const {
    if (boot_baud) {
        return *boot_baud;
    }
    return plix() ? kPlixBootRate : kEplixBootRate;
}

uint32_t Scenario::update_rate() const {
    if (update_baud) {
        return *update_baud;
    }
    if (family == 0) {
        return kPlixUpdateRate;
    }
    return cable == Cable::Trace ? kV4TraceRate : kV4UpdateRate;
}

bool Scenario::supports_compression() const {
    return compression.value_or(family == 3);
}

PowerOnCode Scenario::power_on_kind() const {
    if (power_on_code) {
        return *power_on_code;
    }
    switch (family) {
        case 3:
            return PowerOnCode::Wake;
        case 5:
            return PowerOnCode::Both;
        default:
            return PowerOnCode::Ignition;
    }
}

bool validate(const Scenario& sc, std::string& error) {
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
