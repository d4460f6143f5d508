#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/host/com_map.h"
#include "platform/host/host.h"
#include "platform/host/serial_line.h"
#include "platform/host/sim_host.h"
#include "platform/host/sim_line.h"
#include "sim/phone.h"

namespace sim {

// A simulated phone on its own cable: the cable's PC end is the serial line to hand to the
// virtual PC, the phone is the peer to run at every interrupt point. Everything belongs to the
// rig; keep it alive as long as the line and the peer are in use.
class SimPhoneRig {
public:
    SimPhoneRig(const Scenario& scenario, platform::Host& clock);
    SimPhoneRig(const SimPhoneRig&) = delete;
    SimPhoneRig& operator=(const SimPhoneRig&) = delete;

    // End A of the cable (the PC's side).
    [[nodiscard]] platform::SerialLine* pc_line() { return &m_pair.a(); }
    [[nodiscard]] platform::SimLineEnd& pc_end() { return m_pair.a(); }
    [[nodiscard]] platform::SimPeer* peer() { return &m_phone; }
    [[nodiscard]] SimPhone& phone() { return m_phone; }
    [[nodiscard]] platform::SimLinePair& cable() { return m_pair; }

private:
    platform::SimLinePair m_pair;
    SimLinePort m_port;
    SimPhone m_phone;
};

// Builds a simulated phone from the options of TORV_COMn=sim:... (with or without the leading
// "sim" / "sim:"; see src/sim/README.md for the names). Null, with a description in `error`
// when given, if the options are not understood or describe no possible phone.
std::unique_ptr<SimPhoneRig> make_sim_phone(std::string_view options, platform::Host& clock,
                                            std::string* error = nullptr);

// The same phone as a program's serial-port mapping "sim:..." takes it: the PC's end of the cable
// as a line of its own, and the phone, owning everything, as the peer to run.
platform::SimConnection connect_sim_phone(std::string_view options, platform::Host& host);

}  // namespace sim
