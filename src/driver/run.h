#pragma once

// The run: one update, from the banner to the exit code. It never returns; every end goes through
// report_exit.

#include <cstdint>

namespace torv {

// The settings the run reads, with the defaults of TORV.INI (COMPORT, TRACEPORT, TRACEMODUS,
// TRACELEVEL, TRACEGROUP, TRACERATE, EMVTEST, FASTBOOT).
// FIXME: these become the fields of Settings once TORV.INI is read into it; until then they keep
// their defaults, and tests set them.
struct RunSettings {
    int com_port = 1;    // COM number of the phone's port
    int trace_port = 2;  // COM number of the serial trace port
    int trace_mode = 0;  // 0 no trace, 1 file, 2 serial port
    int trace_level = 1;
    int trace_group = 1;
    int32_t trace_rate = 0;
    int emv_test = 0;
    int fast_boot = 0;  // the serial port is the special fast card (406000 clock base)
};
[[nodiscard]] RunSettings& run_settings();

[[noreturn]] void run(int argc, char** argv);

// Puts every module back into its start-up state, so that one process can drive several runs
// (the tests do).
void reset_system_state();

}  // namespace torv
