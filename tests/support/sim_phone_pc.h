#pragma once

// A virtual PC with the simulated phone on COM1, in virtual time, and what the tests of the
// phone's boot look at on the PC's end of its cable.

#include <string>

#include "support/sim_pc.h"

namespace torv::test {

class SimPhonePcTest : public SimPcTest {
protected:
    [[nodiscard]] sim::SimPhone& phone() { return phones[0]->phone(); }
    // The PC's end of the cable, as the UART set it, and its DTR (the phone's ignition line).
    [[nodiscard]] platform::LineConfig pc_line() const { return phones[0]->pc_end().config(); }
    [[nodiscard]] bool pc_dtr() const { return phones[0]->pc_end().dtr(); }
    [[nodiscard]] std::string record() const { return phones[0]->phone().record().text(); }
};

}  // namespace torv::test
