#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_pc.h"
#include "trace/trace_decode.h"

namespace torv::test {

// A small valid XBI image (V4 phone with the Mosbruck ASIC, three data records) written to `file`;
// `boot_family` makes it the software of another family.
void write_demo_xbi(const std::filesystem::path& file, uint8_t boot_family = 1);

// A whole run of torv in-process: a scratch directory as the working directory, the program file
// at bin/torv inside it, and files put there by the test. COM1 has the demonstration image's
// phone (a simulated V4 phone), COM2 to COM4 cables with nothing at their far ends.
class RunTest : public SimPcTest {
protected:
    RunTest();
    ~RunTest() override;

    void put_file(const std::string& name, const std::string& content);
    void put_ini(const std::string& text) { put_file("TORV.INI", text); }
    // A small valid XBI image (V4 phone, three data records) under `name`.
    void put_demo_xbi(const std::string& name = "demo.xbi", uint8_t boot_family = 1);

    // Runs torv with the arguments after the program name; the exit code, or nothing when the
    // run returned (it never should).
    std::optional<int> run_torv(const std::vector<std::string>& args = {});

    // The run's trace file (trace00.trc in the test's directory), decoded.
    [[nodiscard]] torv::TraceDecoding run_trace() const;

    // What the run printed after its banner line.
    [[nodiscard]] std::string after_banner() const { return out().substr(out().find('\n') + 1); }

    std::filesystem::path dir;
    std::string program;
};

}  // namespace torv::test
