#include "sim/make_sim_phone.h"

namespace sim {
namespace {

platform::Wiring wiring_of(Cable cable) {
    switch (cable) {
        case Cable::Trace:
            return platform::Wiring::trace_cable();
        case Cable::NullModem:
            return platform::Wiring::null_modem();
        case Cable::BootBox:
            break;
    }
    return platform::Wiring::boot_box();
}

}  // namespace

SimPhoneRig::SimPhoneRig(const Scenario& scenario, platform::Host& clock)
    : m_pair(clock, wiring_of(scenario.cable)), m_port(m_pair), m_phone(scenario, m_port) {}

std::unique_ptr<SimPhoneRig> make_sim_phone(std::string_view options, platform::Host& clock,
                                            std::string* error) {
    Scenario scenario;
    std::string why;
    if (!apply_options(options, scenario, why) || !validate(scenario, why)) {
        if (error) {
            *error = why;
        }
        return nullptr;
    }
    return std::make_unique<SimPhoneRig>(scenario, clock);
}

}  // namespace sim
