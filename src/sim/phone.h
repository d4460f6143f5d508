#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/host/sim_host.h"
#include "sim/core.h"
#include "sim/flash.h"
#include "sim/phone_port.h"
#include "sim/record.h"
#include "sim/scenario.h"

namespace sim {

class PlixRom;
class EplixRom;
class BlockLink;
class RunningPhone;
class PowerOnRom;

// The simulated phone: the far end of the update cable, from the moment its boot ROM starts
// until it has stored the new software and reported its statistics. It runs in the time its
// host gives it (virtual time in a SimHost, real time in phonesim) and talks only through its
// port.
class SimPhone final : public platform::SimPeer {
public:
    // The scenario must be valid (see validate()); the port must outlive the phone.
    SimPhone(const Scenario& scenario, PhonePort& port);
    ~SimPhone() override;
    SimPhone(const SimPhone&) = delete;
    SimPhone& operator=(const SimPhone&) = delete;

    void run(uint64_t now_ns) override;
    // The next moment one of the phone's timers runs out (a boot ROM getting ready or giving up
    // on a block, an answer due, an acknowledgement awaited, the operator's switch-on, a running
    // phone's texts) or its cable changes.
    [[nodiscard]] uint64_t next_event_ns(uint64_t now_ns) override;

    [[nodiscard]] Stage stage() const { return m_core->stage; }
    // True from a power cut of the scenario until the phone is switched on again.
    [[nodiscard]] bool powerless() const { return m_core->powerless(); }
    [[nodiscard]] const Scenario& scenario() const { return m_scenario; }
    [[nodiscard]] const SessionRecord& record() const { return m_core->record; }
    [[nodiscard]] const Flash& flash() const { return m_core->flash; }
    [[nodiscard]] Flash& flash() { return m_core->flash; }
    [[nodiscard]] const KeptStatistics& kept_statistics() const { return m_core->kept; }
    [[nodiscard]] const UpdateLog& update_log() const { return m_core->log; }
    [[nodiscard]] platform::LineConfig line() const { return m_core->port.config(); }

    // The operator switches the phone off and on again: into its boot ROM, or, when the
    // scenario has it running, into its own software. It keeps its flash and statistics; an
    // update cut off this way counts as an interruption.
    void power_cycle();
    // The phone's own software starts (after a switch-on that reached it, or the end of an
    // update): `updated` when it is the software the update has just written.
    void start_running(const std::string& why, bool updated);
    // True while the phone is where a session of its scenario begins.
    [[nodiscard]] bool at_start() const;
    // What the running phone's processor reads at an address.
    [[nodiscard]] uint8_t read_memory(uint32_t address) const;
    // True while answers wait to go out (an erase in progress, for instance).
    [[nodiscard]] bool busy() const { return !m_core->output_idle(); }
    // Virtual time of the last byte received or sent.
    [[nodiscard]] uint64_t last_activity_ns() const { return m_last_activity; }

private:
    void power_on(const std::string& why);
    void start_in_loader();
    // Writes the flash to the scenario's flash_dump file, when it names one.
    void dump_flash();
    void watch_ignition();
    // The ignition line's changes as the power-on code sees them; true when it took them.
    bool power_on_code(bool dtr, bool was);
    // A finished update, once its statistics have gone out.
    void after_update(uint64_t now_ns);
    void enter(Stage stage);

    Scenario m_scenario;
    std::unique_ptr<PhoneCore> m_core;
    std::unique_ptr<PlixRom> m_plix;
    std::unique_ptr<EplixRom> m_eplix;
    std::unique_ptr<BlockLink> m_link;
    std::unique_ptr<RunningPhone> m_running;
    std::unique_ptr<PowerOnRom> m_power_on;
    std::optional<bool> m_dtr;
    uint64_t m_rise_at = 0;
    bool m_switched_on = false;
    uint64_t m_power_on_ns = 0;  // when the operator switches a phone on that is off
    std::optional<uint64_t> m_finished_at;
    bool m_start_running = false;  // the scenario's phone runs from its first moment
    uint64_t m_last_activity = 0;
    std::optional<uint64_t> m_stepped_at;  // when the phone last stepped, if nothing came since
    uint32_t m_bytes_since_rise = 0;       // bytes received since the ignition last came on
    bool m_updated = false;                // the flash holds the software of a finished update
};

}  // namespace sim
