#pragma once

#include <memory>
#include <string_view>

#include "platform/host/sim_host.h"
#include "platform/machine.h"
#include "sim/make_sim_phone.h"

namespace torv::test {

// A simulated phone on one COM port of a test's virtual PC (its options as in
// TORV_COMn=sim:...). The BIOS finds the port at once; when the phone goes, the port goes with
// it, so that nothing of the PC is left holding its cable.
class AttachedPhone {
public:
    AttachedPhone(platform::SimHost& host, platform::Machine& machine, int com,
                  std::string_view options);
    ~AttachedPhone();
    AttachedPhone(const AttachedPhone&) = delete;
    AttachedPhone& operator=(const AttachedPhone&) = delete;

    [[nodiscard]] sim::SimPhone& phone() { return m_rig->phone(); }
    [[nodiscard]] sim::SimPhoneRig& rig() { return *m_rig; }

private:
    platform::SimHost& m_host;
    platform::Machine& m_machine;
    int m_com;
    std::unique_ptr<sim::SimPhoneRig> m_rig;
};

}  // namespace torv::test
