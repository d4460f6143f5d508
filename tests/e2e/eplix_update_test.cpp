// Whole updates of E-Plix and E-Plix-Plus phones: torv in-process against the simulated phone in
// virtual time, from the boot over the service link to the flash holding the image.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/xbi_image.h"
#include "link/uart.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "service/kdl.h"
#include "sim/flash.h"
#include "support/adapter_line.h"
#include "support/run_fixture.h"
#include "trace/trace_decode.h"

namespace {

using torv::format;
using torv::message;
using torv::Msg;
using torv::test::Bytes;
using S = torv::Scrambling;

// The mobile software: four records of 64 bytes from 010000h on, in the second erase block.
Bytes mobile_software() {
    Bytes area;
    for (uint32_t i = 0; i < 4; ++i) {
        Bytes data(64);
        for (std::size_t j = 0; j < data.size(); ++j) {
            data[j] = static_cast<uint8_t>(i * 17 + j);
        }
        const Bytes r = torv::test::data_record(0x010000 + 64 * i, data);
        area.insert(area.end(), r.begin(), r.end());
    }
    return area;
}

struct EplixRun {
    const char* name;
    const char* phone;  // the simulated phone's options
    uint8_t family;
    const char* ini;  // TORV.INI lines beyond the language and SWITCH_ON = NO
    int exit_code;
    const char* boot_name;  // in boot_connecting; null: the run ends before the boot
    double rate;            // updating_at_rate, rate_switch_failed; kBd
    uint32_t line_baud;     // what the phone's loader and update software run at
    bool switch_failed;
    std::vector<std::string> records{};  // the E-Plix boot's trace records, "id value"
    std::vector<uint32_t> refused{};     // rates the port's adapter cannot run
};

class EplixUpdate : public torv::test::RunTest, public testing::WithParamInterface<EplixRun> {
protected:
    ~EplixUpdate() override {
        host.set_serial_line(1, nullptr);  // the adapter goes before the machine's UART
        machine.install_serial_ports();
    }

    void put_image(uint8_t family) {
        torv::test::ImageBuilder b(*torv::xbi_key());
        b.record(torv::kTagXbiVersion, {0, 99})
            .record(torv::kTagRequiredToolVersion, {1, 90})
            .date_time(torv::kTagSwDateTime, "12.03.01", "10:20:30", S::Full)
            .text(torv::kTagMobile, "S25", S::Full)
            .record(torv::kTagSvn, torv::test::be16(0x20))  // newer than the phone's 10h
            .record(torv::kTagBootFamily, {family})
            .record(torv::kTagAsicType, {1})
            .record(torv::kTagDateStampAddress, torv::test::be32(0x0F0000))
            .record(torv::kTagEraseArea,
                    torv::test::cat({torv::test::be32(0x010000), torv::test::be32(0x01FFFF)}))
            .record(torv::kTagEraseArea,
                    torv::test::cat({torv::test::be32(0x0F0000), torv::test::be32(0x0FFFFF)}));
        const Bytes image = b.end().raw(mobile_software()).bytes();
        put_file("EPLIX.XBI", std::string(image.begin(), image.end()));
    }

    // Records 542 to 544 of the run's trace file.
    std::vector<std::string> boot_records() const {
        std::vector<std::string> lines;
        for (const auto& e : run_trace().entries) {
            if (e.id >= 542 && e.id <= 544 && e.values.size() == 1) {
                const torv::TraceValue& v = e.values[0];
                lines.push_back(std::to_string(e.id) + " " +
                                (v.conversion == 's' ? v.text : std::to_string(v.number)));
            }
        }
        return lines;
    }

    std::unique_ptr<torv::test::AdapterLine> adapter;
};

// The rate the phone's port was at when it sent its statistics (the last change of line before
// them), or 0 when it sent none.
uint32_t rate_of_the_statistics(const sim::SimPhone& phone) {
    uint32_t rate = 0;
    for (const sim::Event& e : phone.record().events()) {
        if (e.kind == sim::EventKind::Line) {
            rate = static_cast<uint32_t>(std::stoul(e.what));  // "115200 8N1"
        } else if (e.kind == sim::EventKind::Sent && e.what == "statistics") {
            return rate;
        }
    }
    return 0;
}

const std::vector<std::string> kBooted{"542 163",
                                       "543 received prompt for BOT block 6, sending Botblock 6"};

TEST_P(EplixUpdate, BootsOverTheServiceLinkAndUpdatesAtTheRateReached) {
    const EplixRun& c = GetParam();
    torv::set_language(1);
    host.set_env("TMP", dir.string());
    put_ini(std::string("LANGUAGE = ENGLISH\nSWITCH_ON = NO\nTRACEMODUS = TO_FILE\n"
                        "TRACEGROUP = 255\n") +
            c.ini);
    put_image(c.family);
    sim::SimPhone& phone = attach_phone(c.phone);
    adapter = std::make_unique<torv::test::AdapterLine>(*host.serial_line(1), c.refused);
    host.set_serial_line(1, adapter.get());
    machine.install_serial_ports();

    EXPECT_EQ(run_torv({"eplix.xbi"}), c.exit_code) << out() << phone.record().text();
    const bool booting =
        out().find(message<Msg::boot_connecting>(c.boot_name)) != std::string::npos;
    EXPECT_EQ(booting, c.boot_name != nullptr) << out();
    const std::string switch_failed = message<Msg::rate_switch_failed>(c.rate);
    EXPECT_EQ(out().find(switch_failed) != std::string::npos, c.switch_failed) << out();
    EXPECT_EQ(torv::uart_is_open(0), 0) << "the phone's port is closed";
    EXPECT_FALSE(torv::kdl_is_open(0)) << "and so is the service link's";
    EXPECT_EQ(boot_records(), c.records);
    if (c.exit_code != 0) {
        return;
    }
    EXPECT_NE(out().find(message<Msg::updating_at_rate>(c.rate)), std::string::npos) << out();
    EXPECT_EQ(sim::first_difference(phone.flash(), mobile_software()), std::nullopt);
    EXPECT_EQ(rate_of_the_statistics(phone), c.line_baud) << phone.record().text();
}

INSTANTIATE_TEST_SUITE_P(
    Families, EplixUpdate,
    testing::Values(
        EplixRun{"eplix_3", "family=3", 3, "", 0, "EPlix", 115.2, 115200, false, kBooted},
        EplixRun{"eplix_4_fast_card", "family=4", 4, "FASTBOOT = YES\n", 0, "EPlix", 200.0, 203000,
                 false, kBooted},
        EplixRun{"plus_5", "family=5", 5, "", 0, "EPlixPlus", 115.2, 115200, false, kBooted},
        EplixRun{"plus_5_fast_card", "family=5", 5, "FASTBOOT = YES\n", 0, "EPlixPlus", 200.0,
                 203000, false, kBooted},
        // Through a trace cable the update stays at 57600: no rate switch is asked for.
        EplixRun{"trace_cable", "family=3,cable=trace", 3, "", 0, "EPlix", 57.6, 57600, false,
                 kBooted},
        // The phone keeps 57600: the update runs there, and says so.
        EplixRun{"switch_refused", "family=4,rate_switch=no", 4, "", 0, "EPlix", 57.6, 57600, true,
                 kBooted},
        EplixRun{"boot_fails",
                 "family=3,memory_error=0x12",
                 3,
                 "",
                 1,
                 "EPlix",
                 57.6,
                 57600,
                 false,
                 {"544 2"}},
        // An adapter without the rate asked for: the run ends where the port is set to it,
        // rather than go on at another rate than the phone's. The fast card's rate is the boot
        // rate's too; 115200 comes with the rate switch.
        EplixRun{"adapter_without_203000",
                 "family=4",
                 4,
                 "FASTBOOT = YES\n",
                 209,
                 nullptr,
                 57.6,
                 57600,
                 false,
                 {},
                 {203000}},
        EplixRun{"adapter_without_115200",
                 "family=3",
                 3,
                 "",
                 209,
                 "EPlix",
                 57.6,
                 57600,
                 false,
                 {},
                 {115200}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
