#pragma once

// The run: one update, from the banner to the exit code. It never returns; every end goes through
// report_exit.

namespace torv {

// The settings the run reads, with the defaults of TORV.INI. Until the settings file is read
// into the settings record, the run takes them from here (tests set them directly).
struct RunSettings {
    int com_port = 1;    // COM number of the phone's port
    int trace_port = 2;  // COM number of the serial trace port
    int trace_mode = 0;  // 0 no trace, 1 file, 2 serial port
    int fast_boot = 0;   // the serial port is the special fast card (406000 clock base)
};
[[nodiscard]] RunSettings& run_settings();

[[noreturn]] void run(int argc, char** argv);

// Puts every module back into its start-up state, so that one process can drive several runs
// (the tests do).
void reset_system_state();

}  // namespace torv
