#pragma once

// The one way a run ends: report_exit cleans up in a fixed order, prints what happened as the
// report kind asks, and ends the process with the exit code. Also the decoding of the phone's
// error blocks and the Ctrl-C handler.

#include <cstdint>
#include <span>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "runtime/format.h"
#include "runtime/messages.h"

namespace torv {

// Report kinds.
enum ReportKind : int {
    kNormalEnd = 0,      // nothing printed unless extended error information is on
    kOperatorError = 1,  // the caller's message always; the module summary only when extended
    kInternalError = 2,  // the module summary always; the caller's message only when extended
};

// The calling module's path (pcboot\torv_c) and the line of the call, taken where report_exit
// is called.
struct Where {
    const char* module;
    int line;
#if defined(__cpp_lib_source_location)
    Where(const char* module_path,  // NOLINT(google-explicit-constructor)
          std::source_location location = std::source_location::current())
        : module(module_path), line(static_cast<int>(location.line())) {}
#else
    // clang 14 with libstdc++ 12 (the fuzz build) has no std::source_location; its builtin
    // gives the caller's line the same way.
    Where(const char* module_path,  // NOLINT(google-explicit-constructor)
          int call_line = __builtin_LINE())
        : module(module_path), line(call_line) {}
#endif
};

[[noreturn]] void report_exit_args(Where where, int kind, int exit_code, const char* message,
                                   std::span<const FmtArg> args);

// Never returns. The message's arguments are checked when compiling, as show's are.
template <Msg M, typename... Args>
requires MessageArgs<M, Args...>
[[noreturn]] void report_exit(Where where, int kind, int exit_code, const Args&... args) {
    report_exit(where, kind, exit_code, message_text(M), args...);
}

// Never returns. `message` is a format of the program's own (or null); the arguments fill its
// conversions.
template <typename... Args>
[[noreturn]] void report_exit(Where where, int kind, int exit_code, const char* message,
                              const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        report_exit_args(where, kind, exit_code, message, {});
    } else {
        const FmtArg list[] = {FmtArg(args)...};
        report_exit_args(where, kind, exit_code, message, list);
    }
}

// The clean-up steps of report_exit that belong to the modules above the reporter, in the order
// they run: the exit code to the trace, the phone port closed (when open), the software buffers
// released, the trace file closed; then the platform's files are closed and the trace ended.
// The run installs them (install_exit_cleanup); a step left empty is skipped.
struct ExitCleanup {
    void (*trace_exit_code)(int exit_code) = nullptr;
    void (*close_phone_port)(int port_index) = nullptr;
    void (*release_memory)() = nullptr;
    void (*close_trace_file)() = nullptr;
    void (*end_trace)() = nullptr;
};
void set_exit_cleanup(const ExitCleanup& cleanup);

// The phone port's index (0..3), closed by report_exit when it is open.
void set_exit_port(int port_index);
[[nodiscard]] int exit_port();
// Extended error output: on exactly when the setting is 1.
void set_ext_error_info(int setting);
[[nodiscard]] bool ext_error_info();
// True while report_exit runs its clean-up.
[[nodiscard]] bool exit_in_progress();

// Prints the explanation of the phone's error block (code, information bytes) and returns
// 1000 + code.
uint16_t decode_phone_error(uint8_t code, std::span<const uint8_t> data);

// The Ctrl-C handler: asks whether to quit; J or Y ends the run with exit code 100.
void handle_user_break(int signal);
// The handler of a request to end (SIGHUP, SIGQUIT, SIGTERM): one line on the error stream, and
// the run ends through report_exit with 128 plus the signal's number (129, 131, 143).
void handle_end_request(int signal);

void reset_report();

}  // namespace torv
