#pragma once

// The run: one update, from the banner to the exit code. It never returns; every end goes through
// report_exit.

namespace torv {

struct XbiHeader;

// 1 when the software comes from an XBI file named on the command line, 0 when it is appended to
// the program file.
[[nodiscard]] int xbi_file_mode();

// Writes the header's fields to the trace, then a new line on the console.
void trace_xbi_header(const XbiHeader& header);

[[noreturn]] void run(int argc, char** argv);

// Hands report_exit the clean-up steps of the modules above it: trace the exit code, close the
// phone port, release the software buffers, close the trace file, end the trace.
void install_exit_cleanup();

// Puts every module back into its start-up state, so that one process can drive several runs
// (the tests do).
void reset_system_state();

}  // namespace torv
