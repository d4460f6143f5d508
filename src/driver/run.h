#pragma once

// The run: one update, from the banner to the exit code. It never returns; every end goes through
// report_exit.

#include <cstdint>

namespace torv {

// The settings the run reads for the trace and the EMV test, with their defaults (TRACEMODUS,
// TRACELEVEL, TRACEGROUP, TRACERATE, TRACEPORT, EMVTEST).
// FIXME: these become the fields of Settings once TORV.INI is read into it; until then they keep
// their defaults, and tests set them.
struct RunSettings {
    int trace_mode = 0;
    int trace_level = 1;
    int trace_group = 1;
    int32_t trace_rate = 0;
    int trace_port = 2;
    int emv_test = 0;
};
[[nodiscard]] RunSettings& run_settings();

[[noreturn]] void run(int argc, char** argv);

// Puts every module back into its start-up state, so that one process can drive several runs
// (the tests do).
void reset_system_state();

}  // namespace torv
