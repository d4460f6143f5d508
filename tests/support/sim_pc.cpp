#include "support/sim_pc.h"

#include "data/phone_code.h"
#include "driver/run.h"
#include "platform/files.h"

namespace torv::test {

std::vector<uint8_t> framed_block(std::span<const uint8_t> data) {
    std::vector<uint8_t> out{static_cast<uint8_t>(data.size())};
    uint8_t check = 0;
    for (const uint8_t b : data) {
        out.push_back(b);
        check ^= b;
    }
    out.push_back(check);
    return out;
}

std::vector<uint8_t> built_in_block(const std::string& name) {
    for (const auto& b : torv::data::plix_boot_blocks()) {
        if (name == b.name) {
            return {b.bytes.begin(), b.bytes.end()};
        }
    }
    ADD_FAILURE() << "no built-in block " << name;
    return {};
}

std::vector<std::vector<uint8_t>> boot_blocks_received(const sim::SimPhone& phone) {
    std::vector<std::vector<uint8_t>> out;
    for (const sim::Event& e : phone.record().events()) {
        if (e.kind == sim::EventKind::Received && e.what.rfind("boot", 0) == 0) {
            out.push_back(e.bytes);
        }
    }
    return out;
}

std::optional<std::string> missing_in_order(const std::string& out,
                                            const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const std::string& text : texts) {
        at = out.find(text, at);
        if (at == std::string::npos) {
            return text;
        }
        at += text.size();
    }
    return std::nullopt;
}

SimPcTest::SimPcTest() {
    reset_system_state();
    host.add_peer(&watchdog);
}

SimPcTest::~SimPcTest() {
    platform::close_all_files();
    reset_system_state();
}

platform::SimLinePair& SimPcTest::attach_com(int com, platform::Wiring wiring) {
    auto& cable = cables.at(static_cast<std::size_t>(com - 1));
    cable = std::make_unique<platform::SimLinePair>(host, wiring);
    host.set_serial_line(com, &cable->a());
    machine.install_serial_ports();
    if (auto& rig = phones.at(static_cast<std::size_t>(com - 1))) {
        host.remove_peer(rig->peer());
        rig.reset();
    }
    return *cable;
}

sim::SimPhone& SimPcTest::attach_phone(const std::string& options, int com) {
    std::string error;
    std::unique_ptr<sim::SimPhoneRig> fresh = sim::make_sim_phone(options, host, &error);
    if (!fresh) {
        ADD_FAILURE() << "scenario refused: " << error;
        fresh = sim::make_sim_phone("", host);
    }
    host.add_peer(fresh->peer());
    host.set_serial_line(com, fresh->pc_line());
    machine.install_serial_ports();
    // The port has its new line; what was there before can go.
    cables.at(static_cast<std::size_t>(com - 1)).reset();
    auto& rig = phones.at(static_cast<std::size_t>(com - 1));
    if (rig) {
        host.remove_peer(rig->peer());
    }
    rig = std::move(fresh);
    return rig->phone();
}

void SimPcTest::detach_all_coms() {
    for (int com = 1; com <= 4; ++com) {
        host.set_serial_line(com, nullptr);
    }
    machine.install_serial_ports();
    for (auto& cable : cables) {
        cable.reset();
    }
    for (auto& rig : phones) {
        if (rig) {
            host.remove_peer(rig->peer());
            rig.reset();
        }
    }
}

std::optional<int> SimPcTest::exit_code_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const platform::ProcessExit& e) {
        return e.code;
    }
    return std::nullopt;
}

}  // namespace torv::test
