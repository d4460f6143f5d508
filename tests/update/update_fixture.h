#pragma once

// The update steps against the simulated phone: the phone is switched on in its boot-strap
// loader on COM1 (a V4 phone whose loader runs at 57600 baud, even parity, unless the options
// say otherwise), and the PC's port is open at that rate.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "config/settings.h"
#include "driver/run.h"
#include "files/update_software.h"
#include "files/xbi.h"
#include "files/xbi_image.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "support/sim_pc.h"
#include "update/steps.h"

namespace torv::test {

class UpdateStepTest : public SimPcTest {
protected:
    static constexpr int kPort = 0;
    static constexpr uint8_t kDivisor57600 = 2;

    UpdateStepTest() {
        set_language(1);
        // Two records of update software.
        tsw_bytes = cat({data_record(0x200, Bytes(64, 0x5A)), data_record(0x240, Bytes(64, 0xA5))});
        tsw.data = tsw_bytes.data();
        tsw.bytes = static_cast<uint32_t>(tsw_bytes.size());
        tsw.records = 2;
    }

    // The phone in its loader on COM1, and the PC's port open.
    void start(const std::string& options = "") {
        phone = &attach_phone("family=1,start=loader,update_baud=57600," + options);
        set_exit_port(kPort);
        uart_open(kPort, kDivisor57600, kFraming8E1, 0);
        uart_set_rts(kPort, 1);
    }
    // start(), then the update software and its end block: the update software runs.
    void start_update_software(const std::string& options = "") {
        start(options);
        ASSERT_EQ(send_update_software(kPort, kDivisor57600, tsw, 0), kSendAcked);
        await_answer(kPort, answer, &on_phone_error, &fail_eot_tsw, MI_TSW_RUNNING,
                     SendEndRecord(kPort), kAnswerWait);
        ASSERT_EQ(phone->stage(), sim::Stage::UpdateSoftware) << record();
    }

    // For the next case of a table: no phone, an empty console, every module as at the start.
    void fresh() {
        attach_com(1);
        phone = nullptr;
        host.clear_console();
        reset_system_state();
        set_language(1);
    }

    [[nodiscard]] std::string record() { return phone->record().text(); }
    [[nodiscard]] const sim::UpdateLog& log() { return phone->update_log(); }
    [[nodiscard]] bool printed(const std::string& text) const {
        return out().find(text) != std::string::npos;
    }
    // How many blocks of this step the phone received (repeats not counted).
    [[nodiscard]] std::size_t received(const std::string& step) {
        return phone->record().find(sim::EventKind::Received, step).size();
    }
    // The run ended with this exit code and the phone's port closed.
    void expect_end(const std::optional<int>& code, int expected) {
        EXPECT_EQ(code, expected) << out() << record();
        EXPECT_EQ(uart_is_open(kPort), 0) << "the port is closed on every exit";
    }

    // The steps as the run calls them, from the update software on, for the fixture's header and
    // settings.
    std::optional<int> run_steps(std::string_view software_path = {}) {
        UpdateRun run;
        run.port = kPort;
        run.answer = answer;
        run.update_divisor = kDivisor57600;
        run.tsw = tsw;
        run.header = &header;
        run.xbi_file_mode = xbi_file_mode;
        run.boot_family = header.boot_family;
        run.host_kind = host_kind;
        run.software_path = software_path;
        run.settings = &settings;
        return exit_code_of([&] { run_update_steps(run); });
    }

    Bytes tsw_bytes;
    TswImage tsw;
    XbiHeader header;
    Settings settings = [] {
        Settings s;
        s.switch_on = 0;
        return s;
    }();
    int xbi_file_mode = 1;
    int host_kind = 1;
    std::array<uint8_t, kAnswerBufferSize> answer{};
    sim::SimPhone* phone = nullptr;
};

}  // namespace torv::test
