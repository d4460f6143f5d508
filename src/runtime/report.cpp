#include "runtime/report.h"

#include <string>

#include "platform/files.h"
#include "platform/pc.h"
#include "runtime/keys.h"
#include "runtime/messages.h"

namespace torv {
namespace {

constexpr const char* kToolsModule = "pcboot\\tools";

constexpr int kExitUserAbort = 100;
constexpr int kExitBadSignal = 102;
// A request to end (SIGHUP, SIGQUIT, SIGTERM) ends the run with 128 plus the signal's number, the
// status a shell gives a process that such a signal ended.
constexpr int kExitEndRequestBase = 128;

// The report that began first: what it prints and the code it ends with.
struct PendingReport {
    const char* module = "";
    int line = 0;
    int kind = kNormalEnd;
    int exit_code = 0;
    bool has_message = false;
    ConsoleText message;
};

struct ReportState {
    int exit_port = 0;
    bool ext_error_info = false;
    bool exiting = false;
    PendingReport pending;
    ExitCleanup cleanup;
};

ReportState& state() {
    static ReportState s;
    return s;
}

// The summary of steps 8: module, line and exit code, in bright red, and the phone's own code
// in hexadecimal for codes above 1000.
void print_summary(const PendingReport& r) {
    ansi_print(ansi::kBrightRed);
    if (r.exit_code != 0) {
        show<Msg::internal_error_summary>(r.module, r.line, r.exit_code);
        if (r.exit_code > 1000) {
            ansi_print(ansi::kBrightCyan);
            show<Msg::phone_error_return>(r.exit_code - 1000);
        }
    } else {
        show<Msg::internal_info_summary>(r.module, r.line, r.exit_code);
    }
    ansi_print(ansi::kReset);
}

// Steps 7 to 9 of the report: its texts, then the end of the process with its code.
[[noreturn]] void finish(ReportState& s) {
    const PendingReport r = s.pending;
    s.exiting = false;
    if (r.has_message) {
        print_console(r.message);
    }
    if (r.kind == kInternalError || s.ext_error_info) {
        print_summary(r);
    }
    platform::exit_process(r.exit_code);
}

}  // namespace

void report_exit_args(Where where, int kind, int exit_code, const char* message,
                      std::span<const FmtArg> args) {
    ReportState& s = state();
    if (s.exiting) {
        // A clean-up step failed and reported again: the first report stands, with its texts
        // and its code.
        finish(s);
    }
    s.exiting = true;
    // The run is ending: Ctrl-C has nothing left to ask during the clean-up's pauses, and a
    // request to end has nothing left to stop.
    for (const int signal :
         {platform::kSigInt, platform::kSigHup, platform::kSigQuit, platform::kSigTerm}) {
        platform::set_signal(signal, platform::kSignalIgnore);
    }
    PendingReport& r = s.pending;
    r = PendingReport{where.module, where.line, kind, exit_code, false, {}};
    if ((kind == kOperatorError || s.ext_error_info) && message != nullptr) {
        r.has_message = true;
        r.message = format_console(message, args);
    }

    // Clean-up, in this order; each step copes with nothing to do.
    const ExitCleanup& c = s.cleanup;
    if (c.trace_exit_code != nullptr) {
        c.trace_exit_code(exit_code);
    }
    if (c.close_phone_port != nullptr) {
        c.close_phone_port(s.exit_port);
    }
    if (c.release_memory != nullptr) {
        c.release_memory();
    }
    if (c.close_trace_file != nullptr) {
        c.close_trace_file();
    }
    platform::close_all_files();
    if (c.end_trace != nullptr) {
        c.end_trace();  // ends the EMV test, closes the trace port
    }
    finish(s);
}

void set_exit_cleanup(const ExitCleanup& cleanup) {
    state().cleanup = cleanup;
}

void set_exit_port(int port_index) {
    state().exit_port = port_index;
}

int exit_port() {
    return state().exit_port;
}

void set_ext_error_info(int setting) {
    state().ext_error_info = setting == 1;
}

bool exit_in_progress() {
    return state().exiting;
}

bool ext_error_info() {
    return state().ext_error_info;
}

uint16_t decode_phone_error(uint8_t code, std::span<const uint8_t> data) {
    // Information bytes the block did not carry count as 0.
    auto byte = [&data](std::size_t i) -> unsigned { return i < data.size() ? data[i] : 0u; };
    show<Msg::phone_error_title>();
    switch (code) {
        case 0x11:
            show<Msg::phone_ram_ff_error>();
            break;
        case 0x12:
            show<Msg::phone_ram_pattern_error>();
            break;
        case 0x13:
            show<Msg::phone_ram_00_error>();
            break;
        case 0x14:
            show<Msg::phone_ram_error>();
            break;
        case 0x60:
            show<Msg::phone_erase_error_block>(byte(1));
            switch (byte(0)) {
                case 0x01:
                    show<Msg::phone_erase_vpp_range>();
                    break;
                case 0x02:
                    show<Msg::phone_erase_command_sequence>();
                    break;
                case 0x03:
                    show<Msg::phone_erase_impossible>();
                    break;
                case 0x10:
                    show<Msg::phone_erase_no_such_block>();
                    break;
                default:
                    show<Msg::phone_erase_no_error>();
            }
            break;
        case 0x70:
            show<Msg::phone_byte_program_error>(byte(0), byte(1), byte(2), byte(3));
            break;
        case 0x86:
            show<Msg::phone_checksum_error>();
            break;
        case 0x87:
            show<Msg::phone_flash_unknown>();
            break;
        case 0xFF:
            show<Msg::phone_function_not_supported>();
            break;
        default:
            show<Msg::phone_error_unknown>(unsigned{code});
            if (!data.empty()) {
                for (const uint8_t b : data) {
                    print("%02x ", unsigned{b});
                }
                print("\n");
            }
    }
    return static_cast<uint16_t>(1000 + code);
}

void handle_user_break(int signal) {
    if (signal != platform::kSigInt) {
        report_exit<Msg::invalid_interrupt>(kToolsModule, kInternalError, kExitBadSignal, signal);
    }
    // Further Ctrl-C presses while the question is shown do nothing.
    platform::set_signal(platform::kSigInt, platform::kSignalIgnore);
    ansi_print(ansi::kRed);
    ansi_print(ansi::kBold);
    show<Msg::quit_question>();
    ansi_print(ansi::kReset);
    const int key = platform::getch();
    // With no keyboard left to answer (input ended), the request to stop stands.
    if (answer_is_yes(key) || key < 0) {
        report_exit<Msg::user_aborted>(kToolsModule, kOperatorError, kExitUserAbort);
    }
    platform::set_signal(platform::kSigInt, &handle_user_break);
}

void handle_end_request(int signal) {
    const char* name = signal == platform::kSigHup    ? "SIGHUP"
                       : signal == platform::kSigQuit ? "SIGQUIT"
                                                      : "SIGTERM";
    eprint("torv: %s: the run is stopped\n", name);
    report_exit(kToolsModule, kOperatorError, kExitEndRequestBase + signal, nullptr);
}

void reset_report() {
    state() = {};
}

}  // namespace torv
