#pragma once

// The run: one update, from the banner to the exit code. It never returns; every end goes through
// report_exit.

namespace torv {

[[noreturn]] void run(int argc, char** argv);

// Puts every module back into its start-up state, so that one process can drive several runs
// (the tests do).
void reset_system_state();

}  // namespace torv
