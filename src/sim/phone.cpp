#include "sim/phone.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/power_on.h"
#include "sim/running.h"
#include "sim/stages.h"

namespace sim {
namespace {

// An E-Plix phone's power-on code takes the E-Plix wake after an ignition pulse of this length
// with nothing on the line (a boot synchronises while the ignition is on).
constexpr uint64_t kWakePulseMinMs = 100;
constexpr uint64_t kWakePulseMaxMs = 300;
// An E-Plix boot ROM that hears no synchronisation this long after the ignition came on hands
// the port to the power-on code, which waits for the ignition switch-on's knocks.
constexpr uint64_t kSyncWindowNs = 100'000'000;

}  // namespace

SimPhone::SimPhone(const Scenario& scenario, PhonePort& port)
    : m_scenario(scenario),
      m_core(std::make_unique<PhoneCore>(m_scenario, port)),
      m_plix(std::make_unique<PlixRom>(*m_core)),
      m_eplix(std::make_unique<EplixRom>(*m_core)),
      m_link(std::make_unique<BlockLink>(*m_core)),
      m_running(std::make_unique<RunningPhone>(*m_core)),
      m_power_on(std::make_unique<PowerOnRom>(*m_core,
                                              [this] { start_running("switched on", m_updated); })),
      m_power_on_ns(uint64_t{scenario.power_on_ms} * 1'000'000) {
    if (m_scenario.flash_init == FlashInit::OldSoftware) {
        store_software_info(m_core->flash, m_scenario);
    }
    m_core->note(EventKind::Stage, stage_name(Stage::Off));
    if (m_scenario.running) {
        m_switched_on = true;
        m_start_running = true;
    }
}

SimPhone::~SimPhone() {
    // What the flash holds when the phone is put away, whether or not an update finished.
    dump_flash();
}

void SimPhone::enter(Stage stage) {
    m_core->stage = stage;
    m_core->note(EventKind::Stage, stage_name(stage));
    if (stage == Stage::Loader) {
        m_link->start_loader();
    }
    if (stage == Stage::Finished || stage == Stage::Aborted ||
        (stage == Stage::Off && m_core->powerless())) {
        dump_flash();
    }
}

void SimPhone::dump_flash() {
    if (m_scenario.flash_dump.empty()) {
        return;
    }
    const std::span<const uint8_t> bytes = m_core->flash.bytes();
    errno = 0;
    std::ofstream out(m_scenario.flash_dump, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        // Whoever reads the dump would read an old flash or none: the file was asked for, so its
        // loss is said where the user sees it, not only in the record.
        const std::string reason = errno != 0 ? std::strerror(errno) : "the write failed";
        m_core->note(EventKind::Ignored, "flash not written to " + m_scenario.flash_dump);
        std::fprintf(stderr, "sim: cannot write the flash to '%s': %s\n",
                     m_scenario.flash_dump.c_str(), reason.c_str());
    }
}

void SimPhone::start_in_loader() {
    PhoneCore& core = *m_core;
    core.drop_output();
    core.note(EventKind::Received, "switched on, booted");
    // The loader listens at its own rate: a Plix/V4 loader with the boot ROM's even parity, an
    // E-Plix one without parity.
    const uint32_t rate = m_scenario.plix()
                              ? m_scenario.update_rate()
                              : m_scenario.update_baud.value_or(m_scenario.boot_rate());
    core.loader_rate = rate;
    if (rate != kRateAuto) {
        core.set_line(framing(rate, m_scenario.loader_even_parity.value_or(m_scenario.plix())));
    }
    enter(Stage::Loader);
}

void SimPhone::power_on(const std::string& why) {
    PhoneCore& core = *m_core;
    if (core.stage == Stage::Loader || core.stage == Stage::UpdateSoftware) {
        ++core.kept.interruptions;  // the update was cut off
    }
    core.drop_output();
    core.follow_far_rate(false);
    m_power_on->reset();
    core.note(EventKind::Received, why);
    enter(Stage::BootRom);
    if (m_scenario.plix()) {
        m_plix->start();
    } else {
        m_eplix->start();
    }
}

void SimPhone::power_cycle() {
    m_stepped_at.reset();
    m_core->restore_power();
    if (m_scenario.running) {
        if (m_core->stage == Stage::Loader || m_core->stage == Stage::UpdateSoftware) {
            ++m_core->kept.interruptions;
        }
        start_running("switched on again", m_updated);
    } else {
        power_on("switched on again");
    }
}

void SimPhone::start_running(const std::string& why, bool updated) {
    m_stepped_at.reset();
    PhoneCore& core = *m_core;
    core.drop_output();
    core.note(EventKind::Received, why);
    m_finished_at.reset();
    enter(Stage::Running);
    m_running->start(updated);
}

bool SimPhone::at_start() const {
    return m_core->stage == (m_scenario.running ? Stage::Running : Stage::BootRom);
}

uint8_t SimPhone::read_memory(uint32_t address) const {
    return m_running->read_memory(address);
}

void SimPhone::watch_ignition() {
    PhoneCore& core = *m_core;
    const std::optional<bool> dtr = core.port.ignition();
    const bool by_hand = m_scenario.power == Power::Switched || !dtr.has_value();
    core.ignition_on = by_hand || *dtr;
    if (m_scenario.start == Start::Loader && !m_switched_on &&
        core.reached(uint64_t{m_scenario.power_on_ms} * 1'000'000)) {
        // Booted before the PC takes over: the loader waits for the update software.
        m_switched_on = true;
        start_in_loader();
    }
    if (by_hand) {
        // Switched on by the operator (or a cable without modem lines, where the ignition cannot
        // reach the phone): the boot ROM starts at the scenario's moment, or that long after the
        // running phone switched itself off.
        if (core.stage == Stage::Off && m_switched_on) {
            m_switched_on = false;
            m_power_on_ns = core.now + uint64_t{m_scenario.power_on_ms} * 1'000'000;
        }
        if (!m_switched_on && core.reached(m_power_on_ns)) {
            m_switched_on = true;
            power_on("switched on");
        }
        return;
    }
    const bool was = m_dtr.value_or(false);
    m_dtr = *dtr;
    if (core.stage == Stage::Running) {
        return;  // a running phone is on already: the ignition line is only an input to it
    }
    if (power_on_code(*dtr, was)) {
        return;
    }
    if (*dtr && !was) {
        m_rise_at = core.now;
        if (m_scenario.eplix()) {
            power_on("ignition on");
        }
    } else if (!*dtr && was && m_scenario.plix()) {
        const uint64_t ms = (core.now - m_rise_at) / 1'000'000;
        const std::string what = "ignition pulse " + std::to_string(ms) + " ms";
        if (ms >= m_scenario.pulse_min_ms && ms <= m_scenario.pulse_max_ms) {
            power_on(what);
        } else {
            core.note(EventKind::Ignored, what);
        }
    }
}

bool SimPhone::power_on_code(bool dtr, bool was) {
    PhoneCore& core = *m_core;
    if (m_power_on->confirmed()) {
        return true;  // the phone is on now, whatever the ignition does
    }
    const PowerOnCode kind = m_scenario.power_on_kind();
    const bool can_start =
        kind != PowerOnCode::None && !(m_updated && m_scenario.restart == Restart::Never);
    const bool ignition = can_start && (kind == PowerOnCode::Ignition || kind == PowerOnCode::Both);
    const bool wake = can_start && (kind == PowerOnCode::Wake || kind == PowerOnCode::Both);
    if (dtr && !was) {
        m_rise_at = core.now;
        m_bytes_since_rise = 0;
        if (ignition && m_scenario.plix() && core.stage == Stage::Off) {
            m_power_on->listen_for_knocks();
        }
        return false;  // an E-Plix boot ROM starts all the same
    }
    if (dtr && was) {
        if (ignition && m_scenario.eplix() && core.stage == Stage::BootRom &&
            !m_power_on->listening() && m_bytes_since_rise == 0 &&
            core.reached(m_rise_at + kSyncWindowNs)) {
            core.note(EventKind::Received, "ignition on without synchronisation");
            m_power_on->listen_for_knocks();
        }
        return false;
    }
    if (!dtr && was) {
        const bool began = core.stage == Stage::PowerOn;
        m_power_on->stop();
        if (began) {
            return true;  // broken off: off again
        }
        const uint64_t ms = (core.now - m_rise_at) / 1'000'000;
        if (wake && m_scenario.eplix() && m_bytes_since_rise == 0 && ms >= kWakePulseMinMs &&
            ms <= kWakePulseMaxMs && (core.stage == Stage::BootRom || core.stage == Stage::Off)) {
            core.note(EventKind::Received, "ignition pulse " + std::to_string(ms) + " ms");
            m_power_on->listen_for_wake();
            return true;
        }
    }
    return false;
}

void SimPhone::after_update(uint64_t now_ns) {
    m_updated = true;
    if (m_scenario.restart != Restart::Self) {
        // Off until switched on, or for good.
        m_core->note(EventKind::Received, "off after the update");
        enter(Stage::Off);
        return;
    }
    if (!m_finished_at) {
        m_finished_at = now_ns;
    }
    if (m_core->reached(*m_finished_at + uint64_t{m_scenario.restart_ms} * 1'000'000)) {
        start_running("restarts", true);
    }
}

void SimPhone::run(uint64_t now_ns) {
    PhoneCore& core = *m_core;
    core.begin_step(now_ns);
    if (m_start_running) {
        m_start_running = false;
        start_running("on", false);
    }
    core.check_power_cut();
    if (core.powerless()) {
        // Dead until it is switched on again: the line carries nothing it could take.
        while (const auto next = core.take_next_stage()) {
            enter(*next);
        }
        while (core.port.receive()) {
        }
        m_stepped_at = now_ns;
        return;
    }
    watch_ignition();
    core.apply_follow();
    core.pump();
    while (const auto next = core.take_next_stage()) {
        enter(*next);
    }
    while (const auto byte = core.receive()) {
        m_last_activity = now_ns;
        ++m_bytes_since_rise;
        if (m_power_on->listening()) {
            m_power_on->on_byte(*byte);
        } else {
            switch (core.stage) {
                case Stage::BootRom:
                    if (m_scenario.plix()) {
                        m_plix->on_byte(*byte);
                    } else {
                        m_eplix->on_byte(*byte);
                    }
                    break;
                case Stage::Loader:
                case Stage::UpdateSoftware:
                case Stage::Finished:
                case Stage::Aborted:
                    m_link->on_byte(*byte);
                    break;
                case Stage::Running:
                    m_running->on_byte(*byte);
                    break;
                case Stage::Off:
                case Stage::Halted:
                case Stage::PowerOn:
                    note_garbled(core, *byte, std::string("while ") + stage_name(core.stage));
                    break;
            }
        }
        while (const auto next = core.take_next_stage()) {
            enter(*next);
        }
        if (core.powerless()) {
            m_stepped_at = now_ns;
            return;
        }
    }
    if (m_power_on->listening()) {
        m_power_on->on_time();
    } else if (core.stage == Stage::BootRom) {
        if (m_scenario.plix()) {
            m_plix->on_time();
        } else {
            m_eplix->on_time();
        }
    } else if (core.stage == Stage::Running) {
        m_running->on_time();
    } else if (core.stage != Stage::Off && core.stage != Stage::Halted &&
               core.stage != Stage::PowerOn) {
        m_link->on_time();
    }
    // A finished update restarts the phone into the software it has just written, or leaves it
    // off.
    if (core.stage == Stage::Finished && core.output_idle()) {
        after_update(now_ns);
    }
    core.pump();
    while (const auto next = core.take_next_stage()) {
        enter(*next);
    }
    if (!core.output_idle()) {
        m_last_activity = now_ns;
    }
    m_stepped_at = now_ns;
}

uint64_t SimPhone::next_event_ns(uint64_t now_ns) {
    // What the last step found the phone waiting for holds until it steps again, unless the
    // operator has done something to it since.
    if (m_stepped_at != now_ns) {
        return now_ns;
    }
    return std::min(m_core->wake_at(), m_core->port.next_change_ns(now_ns));
}

}  // namespace sim
