#include "driver/run.h"

#include <array>
#include <cstdint>
#include <string>

#include "boot/boot_blocks.h"
#include "boot/boot_phase.h"
#include "boot/eplix_boot.h"
#include "boot/plix_boot.h"
#include "config/settings.h"
#include "driver/baud_rates.h"
#include "driver/cmdline.h"
#include "driver/host_check.h"
#include "driver/screen.h"
#include "files/boot_families.h"
#include "files/memory.h"
#include "files/update_software.h"
#include "files/xbi.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "platform/calendar.h"
#include "platform/files.h"
#include "platform/pc.h"
#include "runtime/events.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/report.h"
#include "runtime/timing.h"
#include "service/kdl.h"
#include "service/kdl_port.h"
#include "service/phone_tests.h"
#include "trace/trace.h"
#include "update/state.h"
#include "update/steps.h"

namespace torv {
namespace {

constexpr int kExitNoContact = 30;
constexpr int kExitPhoneConditions = 34;
constexpr int kExitWindowsNt = 50;
constexpr int kExitNoBreakHandler = 200;
constexpr int kExitInvalidComPair = 207;
constexpr int kExitComPortAbsent = 209;
constexpr int kExitNeedsNewerTorv = 221;
constexpr int kExitCompressionNeedsEplix = 401;
constexpr int kExitDataCheck = 210;
constexpr int kExitUsage = 1;

// Split software: the phone is neither contacted nor checked.

// Header formats from this version on say which ASIC and write-enable types they need.
constexpr uint16_t kXbiVersionWithTypes = 99;
// The header reader's result for a read error of the header ("sc-error").
constexpr int16_t kXbiReadError = 5;

constexpr uint8_t kDosInterrupt = 0x21;
constexpr uint16_t kSetExtendedBreak = 0x3301;

// What the run keeps for its whole duration.
struct RunState {
    Settings settings;
    int64_t start_time = 0;
    platform::LocalTime start_calendar;
    int phone_port = 0;        // port index of the phone's COM port
    int trace_port_index = 0;  // port index of the serial trace port
    bool serial_trace = false;
    bool file_trace = false;
    std::string trace_file_name;
    CommandLine line;
    std::string own_path;       // the program file as started
    std::string software_path;  // the XBI file, or the own path when the software is appended
    XbiHeader header;
    uint32_t header_bytes = 0;
    int host_kind = kHostPlainDos;  // check_host's answer from A.15 on
    BaudChoice baud;
    uint32_t precheck_blocks = 0;  // data records found by the data check (0 without one)
    TswImage tsw;
    std::array<uint8_t, kAnswerBufferSize> answer{};  // the phone's control blocks
    int contact = kContactDeclined;  // phone_contact's answer; 1 while not contacted
};

int g_xbi_file_mode = 1;

// Time for the last bytes on the phone's line before its port is closed.
constexpr uint16_t kPortCloseDelayMs = 500;

void trace_exit_code(int exit_code) {
    trace_write(trc::kExitCode, exit_code);
}

void close_phone_port(int port_index) {
    // Between the phone contact and the conditions check the service link holds the port.
    if (kdl_is_open(port_index)) {
        (void)kdl_close(port_index);
    }
    if (uart_is_open(port_index) != 0) {
        trace_link_counters();
        trace_write(trc::kPhonePortClosed);
        delay_ms(kPortCloseDelayMs);
        uart_set_rts(port_index, 0);
        uart_close(port_index);
    }
}

// The calendar text of a time as the C library's ctime gives it: "Wed Feb  7 16:40:00 2001\n".
std::string calendar_text(const platform::LocalTime& t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int64_t days = platform::days_from_civil(t.year, t.month, t.day);
    const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    const int month = t.month >= 1 && t.month <= 12 ? t.month - 1 : 0;
    return format("%s %s%3d %02d:%02d:%02d %d\n", kDays[weekday], kMonths[month], t.day, t.hour,
                  t.minute, t.second, t.year);
}

// The serial trace, the trace file and its three start records.
void start_trace(RunState& r) {
    const Settings& s = r.settings;
    r.serial_trace = trace_serial_init(uart_trace_port(), r.trace_port_index, s.trace_mode,
                                       s.trace_rate, s.emv_test) == 1;
    if (r.serial_trace) {
        set_trace_filter(s.trace_group, s.trace_level);
    }
    r.file_trace = trace_file_open(r.trace_file_name, platform::own_path(), s.trace_mode) == 1;
    if (r.file_trace) {
        set_trace_filter(s.trace_group, s.trace_level);
        trace_write(trc::kStartMarker, 0, 60);
        trace_write(trc::kProgramVersion, kVersionMajor, kVersionMinor);
        trace_write(trc::kStartTime, calendar_text(r.start_calendar));
    }
}

// A COM port whose line cannot carry the rate or framing the run set (an adapter without that
// rate) would go on at its previous setting: the run ends rather than talk at a wrong rate. The
// platform has already said which rate on the error stream.
void on_line_refused(int com, uint32_t /*baud*/) {
    if (exit_in_progress()) {
        return;  // the clean-up puts the port back as it was found; the run's end stands
    }
    // The exit's clean-up closes the phone's port, the service link's too (the E-Plix boot has
    // the port on it).
    report_exit<Msg::com_port_absent>(kCheckModule, kOperatorError, kExitComPortAbsent, com);
}

// The device behind a COM port could not be opened when the run opened the port (another
// program holds it, it went away): the platform has said why on the error stream. Without its
// phone's port the run ends as for a port the PC does not have; without the trace port it goes on
// with no serial trace.
void on_port_unavailable(int com) {
    if (exit_in_progress() || com != exit_port() + 1) {
        return;
    }
    report_exit<Msg::com_port_absent>(kCheckModule, kOperatorError, kExitComPortAbsent, com);
}

// Ctrl-C asks whether to quit, also during DOS calls.
void install_break_handler() {
    if (platform::set_signal(platform::kSigInt, &handle_user_break) == nullptr) {
        report_exit<Msg::break_handler_failed>(kCheckModule, kInternalError, kExitNoBreakHandler);
    }
    // A request to end stops the run through the same clean-up as every other end.
    for (const int signal : {platform::kSigHup, platform::kSigQuit, platform::kSigTerm}) {
        (void)platform::set_signal(signal, &handle_end_request);
    }
    platform::Regs regs;
    regs.ax = kSetExtendedBreak;
    regs.dx = 1;
    platform::int86(kDosInterrupt, regs);
}

void announce_trace(const RunState& r) {
    if (r.serial_trace) {
        print_text("\n");
        show<Msg::trace_to_port>(r.settings.trace_port,
                                 trace_rate_in_use(r.settings.trace_rate) / 1000.0);
    }
    if (r.file_trace) {
        print_text("\n");
        show<Msg::trace_to_file>(HostText{platform::shown_path(r.trace_file_name)});
    }
}

// A.8: the marker check on the program's own file decides where the software comes from.
void find_software_source(RunState& r) {
    uint16_t appended = 0;
    switch (ReadKennung(r.own_path, appended)) {
        case 0:
            break;
        case 1:
            report_exit<Msg::exe_file_cannot_open>(kStepModule, kOperatorError, 76,
                                                   HostText{r.own_path});
        case 2:
            report_exit<Msg::fseek_failed>(kStepModule, kInternalError, 7);
        case 3:
            report_exit<Msg::stat_failed>(kStepModule, kInternalError, 25);
        default:
            report_exit<Msg::read_key_unknown_error>(kStepModule, kInternalError, 12);
    }
    g_xbi_file_mode = appended != 0 ? 0 : 1;
}

// A.10: the header of the XBI file or of the appended image.
void read_header(RunState& r) {
    const int16_t result = ReadXbiHeader(r.software_path, r.header, r.header_bytes);
    switch (result) {
        case kXbiOk:
            return;
        case kXbiFormat:
            report_exit<Msg::xbi_header_read_error>(kStepModule, kOperatorError, 210);
        case kXbiOpen:
            report_exit<Msg::exe_file_cannot_open>(kStepModule, kOperatorError, 76,
                                                   HostText{r.software_path});
        case kXbiImageLength:
            report_exit<Msg::exe_xbi_length_invalid>(kStepModule, kInternalError, 24);
        case kXbiSize:
            report_exit<Msg::stat_failed>(kStepModule, kInternalError, 25);
        case kXbiSeek:
            report_exit<Msg::fseek_failed>(kStepModule, kInternalError, 7);
        case kXbiReadError:
            report_exit<Msg::xbi_header_read_sc_error>(kStepModule, kInternalError, 26);
        case kXbiMarkerCheck:
            report_exit<Msg::read_xbi_header_key_error>(kStepModule, kInternalError, 27);
        case kXbiHeaderList:
            report_exit<Msg::erase_list_error>(kStepModule, kInternalError, 28);
        case kXbiBadKey:
            // The reader has said which key is wrong; the operator can mend it.
            print("%s", HostText{xbi_error_text()});
            report_exit<Msg::read_xbi_header_unknown_error>(kStepModule, kOperatorError, 29);
        case kXbiTooLarge:
            // The reader has said how large the file is; its size is the one it cannot learn.
            print("%s\n", HostText{xbi_error_text()});
            report_exit(kStepModule, kOperatorError, 25, nullptr);
        default:
            report_exit<Msg::read_xbi_header_unknown_error>(kStepModule, kInternalError, 29);
    }
}

// A.23: ASIC and write-enable types from the settings, else from the header.
void resolve_types(RunState& r) {
    Settings& s = r.settings;
    const XbiHeader& h = r.header;
    if (s.asic_typ == kAsicFromXbi && s.we_typ == kWeFromXbi &&
        h.xbi_version < kXbiVersionWithTypes) {
        show<Msg::xbi_asic_info_missing>();
    }
    trace_write(trc::kTypesFromSettings);
    trace_write(trc::kAsicTyp, s.asic_typ);
    trace_write(trc::kWeTyp, s.we_typ);
    if (s.asic_typ == kAsicFromXbi) {
        s.asic_typ = h.asic_type == 1 ? kAsicMosbruck : kAsicLindhaven;
    }
    if (s.we_typ == kWeFromXbi) {
        s.we_typ = h.we_type >= 1 && h.we_type <= 8 ? static_cast<int16_t>(h.we_type)
                                                    : static_cast<int16_t>(kWeHigh);
    }
    trace_write(trc::kTypesResolved);
    trace_write(trc::kAsicTyp, s.asic_typ);
    trace_write(trc::kWeTyp, s.we_typ);
}

// The data check's result: 0 passes; a destroyed record, missing memory or a read error ends the
// run.
void report_precheck(uint16_t result, uint32_t bad_offset) {
    if (result == kCheckOk) {
        trace_write(trc::kPrecheckOk);
        print_text("\n");
        return;
    }
    trace_write(trc::kReadFailed, result);
    if (result == kCheckNoRecords) {
        report_exit<Msg::data_area_empty>(kStepModule, kOperatorError, kExitDataCheck);
    }
    if (result == kCheckDestroyedRecord) {
        trace_write(trc::kDestroyedRecord, bad_offset);
        if (g_xbi_file_mode == 1) {
            report_exit<Msg::phone_software_destroyed_after>(kStepModule, kOperatorError,
                                                             kExitDataCheck, bad_offset);
        }
        report_exit<Msg::phone_software_defective>(kStepModule, kInternalError, kExitDataCheck);
    }
    report_exit<Msg::data_check_failed>(kStepModule, kOperatorError, kExitDataCheck);
}

// A.22: every data record's check byte, unless the settings say not to (they cannot for an
// appended image or in the EMV test).
void check_data(RunState& r) {
    if (g_xbi_file_mode == 0 || emv_active() != 0) {
        r.settings.check_file = 1;
    }
    if (r.settings.check_file == 0) {
        return;
    }
    event_step(RunStep::DataCheck);
    trace_write(trc::kPrecheckStart);
    uint32_t bad_offset = 0;
    const uint16_t result =
        CheckMswData(r.software_path, &print_test_progress, r.precheck_blocks, bad_offset);
    report_precheck(result, bad_offset);
}

// Phase C: what the update steps are handed.
UpdateRun update_run(RunState& r) {
    UpdateRun u;
    u.port = r.phone_port;
    u.answer = r.answer;
    u.update_divisor = r.baud.update_divisor;
    u.tsw = r.tsw;
    u.header = &r.header;
    u.xbi_file_mode = g_xbi_file_mode;
    u.boot_family = r.header.boot_family;
    u.host_kind = r.host_kind;
    u.software_path = r.software_path;
    u.block_total = r.precheck_blocks;
    u.settings = &r.settings;
    u.no_patch = r.line.no_patch != 0;
    return u;
}

}  // namespace

int xbi_file_mode() {
    return g_xbi_file_mode;
}

void trace_xbi_header(const XbiHeader& h) {
    trace_write(trc::kHdrSwDate, h.sw_date);
    trace_write(trc::kHdrSwTime, h.sw_time);
    trace_write(trc::kHdrDate2, h.date2);
    trace_write(trc::kHdrTime2, h.time2);
    trace_write(trc::kHdrText22, h.text22);
    trace_write(trc::kHdrText23, h.text23);
    trace_write(trc::kHdrMobile, h.mobile);
    trace_write(trc::kHdrText41, h.text41);
    trace_write(trc::kHdrLg, h.lg);
    trace_write(trc::kHdrDateStampAddress, h.date_stamp_address >> 16, h.date_stamp_address);
    trace_write(trc::kHdrFlashSizeNeeded, h.flash_size_needed / 1024);
    trace_write(trc::kHdrValue36, uint32_t{h.value36});
    trace_write(trc::kHdrValue27, h.value27);
    trace_write(trc::kHdrValue39, h.value39);
    trace_write(trc::kHdrSvn, h.svn);
    trace_write(trc::kHdrText42, h.text42);
    for (std::size_t i = 0; i < h.erase_areas.size(); ++i) {
        const EraseArea& area = h.erase_areas[i];
        trace_write(trc::kHdrEraseAreaNumber, static_cast<int>(i + 1));
        trace_write(trc::kHdrEraseAreaFirst, area.first / 65536, area.first);
        trace_write(trc::kHdrEraseAreaSecond, area.second / 65536, area.second);
    }
    if (h.erase_areas.empty()) {
        trace_write(trc::kHdrNoEraseAreas);
    } else {
        trace_write(trc::kHdrEraseAreaCount, static_cast<int>(h.erase_areas.size()));
    }
    trace_write(trc::kHdrWeType, h.we_type);
    trace_write(trc::kHdrAsicType, h.asic_type);
    print_text("\n");
}

void install_exit_cleanup() {
    ExitCleanup cleanup;
    cleanup.trace_exit_code = &trace_exit_code;
    cleanup.close_phone_port = &close_phone_port;
    cleanup.release_memory = &MemReleaseAll;
    cleanup.close_trace_file = &trace_file_close;
    cleanup.end_trace = &trace_end;
    set_exit_cleanup(cleanup);
}

void run(int argc, char** argv) {
    install_exit_cleanup();
    platform::set_line_refused_handler(&on_line_refused);
    platform::set_port_unavailable_handler(&on_port_unavailable);
    open_events();
    RunState r;
    const char* program_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    // --help and --version answer before anything is looked for.
    answer_help_or_version(argc, argv);

    // Phase A: preparation.
    r.start_time = platform::dos_time();
    r.start_calendar = platform::dos_local_time();
    timing_init();
    detect_ansi();
    set_language(0);
    print_banner(kVersionMajor, kVersionMinor, ansi::kBrightYellow, "");
    // A.2: the settings, then their language.
    read_settings(r.settings, program_path);
    set_language(r.settings.language);
    const Settings& settings = r.settings;
    platform::set_fast_card(settings.fast_boot != 0);

    // A.3: phone and trace port must not share an interrupt line.
    if (com_pair_invalid(settings.com_port, settings.trace_port, settings.trace_mode) != 0) {
        report_exit<Msg::com_pair_invalid>(kCheckModule, kOperatorError, kExitInvalidComPair,
                                           settings.com_port, settings.trace_port);
    }
    // A.4: report_exit closes the phone's port on any exit.
    r.phone_port = com_index(settings.com_port);
    r.trace_port_index = com_index(settings.trace_port);
    set_exit_port(r.phone_port);

    // A.5 and A.6: the trace, the XBI reader's trace, the Ctrl-C handler, the EMV test's first
    // frame.
    start_trace(r);
    SetXbiTraceHook(
        [](uint16_t id, const char* format, uint16_t level, std::span<const FmtArg> values) {
            trace_write_args(id, format, level, values);
        });
    install_break_handler();
    emv_message(kEmvRunStart);
    // A.7
    set_ext_error_info(settings.ext_error_info);

    // A.8: where the software comes from.
    r.own_path = platform::own_path();
    find_software_source(r);

    // A.9: the command line, and the XBI file's name completed.
    parse_command_line(r.line, argc, argv, g_xbi_file_mode);
    r.software_path = r.own_path;
    if (g_xbi_file_mode == 1 && r.line.name_given != 0) {
        complete_xbi_name(r.line.xbi_name);
        r.software_path = r.line.xbi_name;
    }
    emv_message(kEmvCommandLine);
    if (g_xbi_file_mode == 0 || r.line.name_given != 0) {
        event_start({format("%d.%02d", kVersionMajor, kVersionMinor), settings.com_port,
                     r.software_path, g_xbi_file_mode == 0, r.line.check_phone != 0});
    }

    // A.10 and A.11: the header, and compression only for the projects that have it.
    const bool header_read = g_xbi_file_mode == 0 || r.line.name_given != 0;
    if (header_read) {
        read_header(r);
    }
    if (!boot_family_row(r.header.boot_family).compression && r.header.compression_type == 3) {
        report_exit<Msg::compression_needs_eplix>(kCheckModule, kOperatorError,
                                                  kExitCompressionNeedsEplix);
    }

    // A.12: /i shows the versions and ends.
    show_info_and_exit(r.line, r.header, header_read);
    // Options alone name no software to update (torv /nocheck): that is a call without a file,
    // and it ends as every run does, its exit code in the trace.
    if (!header_read) {
        print_usage(false, false, false, program_name_of(program_path));
        report_exit("pcboot\\tools", kOperatorError, kExitUsage, nullptr);
    }

    // A.13
    announce_trace(r);

    // A.14: the processor, where the software comes from, the header.
    ProcessorInfo cpu;
    identify_cpu(cpu);
    trace_write(trc::kCpuInfo);
    trace_write(trc::kCpuName, cpu.name);
    trace_write(trc::kCpuClock, cpu.clock);
    if (g_xbi_file_mode == 1) {
        trace_write(trc::kSwPath, r.software_path);
    } else {
        trace_write(trc::kSwAppended);
    }
    trace_write(trc::kHeaderSize, r.header_bytes);
    trace_xbi_header(r.header);

    // A.15: under Windows NT only an XBI file with IGNORE_NT goes on.
    r.host_kind = check_host();
    if (r.host_kind == kHostWindowsNt) {
        if (g_xbi_file_mode != 1 || settings.ignore_nt == 0) {
            report_exit<Msg::windows_nt_cancelled>(kCheckModule, kOperatorError, kExitWindowsNt);
        }
        show<Msg::windows_nt_tried_anyway>();
    }

    // A.16: the phone's port must be one the BIOS found.
    if (uart_port_present(r.phone_port) == 0) {
        platform::explain_absent_line(settings.com_port);
        report_exit<Msg::com_port_absent>(kCheckModule, kOperatorError, kExitComPortAbsent,
                                          settings.com_port);
    }
    trace_write(trc::kComPort, settings.com_port);

    // A.17 and A.18
    r.baud = choose_baud_rates(r.settings, r.host_kind, r.header.boot_family);
    if (r.header.required_tool_version > kToolVersion) {
        report_exit<Msg::newer_torv_needed>(kCheckModule, kOperatorError, kExitNeedsNewerTorv);
    }

    // A.19: contact with the running phone, unless NOCHECK or split software.
    const bool split = is_split_software(r.header);
    if (r.line.check_phone != 0 && !split) {
        event_step(RunStep::Contact);
        r.contact = phone_contact(settings.com_port, r.header.boot_family);
        if (r.contact == kContactDeclined) {
            report_exit<Msg::user_aborted>(kCheckModule, kOperatorError, kExitNoContact);
        }
    }

    // A.20: announce the software.
    print_text("\n");
    if (g_xbi_file_mode == 1) {
        show<Msg::update_announcement>(HostText{r.line.xbi_name}, r.header.sw_date,
                                       r.header.sw_time);
        print_sw_info_text(r.header);
    } else {
        show<Msg::update_announcement>("Software", r.header.sw_date, r.header.sw_time);
    }

    // A.21 and A.22: the software buffers, and the data check of the file.
    MemInit();
    check_data(r);

    // A.23
    resolve_types(r);

    // A.24: the update software, from the TEST_SW file or built in.
    ReadUpdateSoftware(r.tsw, r.settings, r.header.boot_family);
    emv_message(kEmvUpdateSoftwareRead);

    // A.25: the phone's conditions, and the phone switched off for the boot.
    if (r.line.check_phone != 0 && r.contact == kContactMade && !split) {
        event_step(RunStep::Checks);
    }
    if (r.line.check_phone != 0 && r.contact == kContactMade && !split &&
        phone_check_conditions(r.header, settings.com_port, g_xbi_file_mode) ==
            kConditionsRefused) {
        report_exit<Msg::update_conditions_error>(kCheckModule, kOperatorError,
                                                  kExitPhoneConditions);
    }

    // A.26 to A.28: the update link at the boot rate, the trace-cable test, the boot blocks.
    event_step(RunStep::Boot);
    const int boot_box = open_update_link(r.phone_port, r.settings, r.header.boot_family, r.baud);
    BootBlockList boot_blocks = boot_block_list(settings);
    const uint16_t present_blocks =
        choose_boot_blocks(boot_blocks, settings, boot_box, r.header.boot_family);

    // Phase B: the boot the family takes, if any.
    switch (const BootMethod boot = boot_family_row(r.header.boot_family).boot) {
        case BootMethod::Plix:
            boot_plix_phone(r.phone_port, r.answer, boot_blocks, present_blocks, settings.ignition);
            break;
        case BootMethod::Eplix:
        case BootMethod::EplixPlus:
            // Over the service link, which leaves the update link at the rate reached.
            boot_eplix_phone(r.phone_port, r.answer, r.baud, r.settings.baudrate,
                             boot == BootMethod::EplixPlus);
            break;
        case BootMethod::None:
            break;
    }
    announce_update_rate(settings.baudrate);

    // Phase C: the update steps.
    run_update_steps(update_run(r));

    // Phase D: the end.
    const int64_t end_time = platform::dos_time();
    show<Msg::run_time>(static_cast<int32_t>(end_time - r.start_time));
    FreeXbiHeader(r.header);
    trace_end();
    report_exit(kCheckModule, kNormalEnd, 0, nullptr);
}

void reset_system_state() {
    g_xbi_file_mode = 1;
    reset_messages();
    reset_events();
    reset_report();
    install_exit_cleanup();
    reset_timing();
    reset_trace();
    reset_uart();
    reset_update_steps();
    reset_xbi_reader();
    reset_memory();
    reset_update_software();
    reset_protocol();
    reset_update_state();
    reset_boot_blocks();
    reset_plix_boot();
    reset_kdl();
    reset_eplix_boot();
}

}  // namespace torv
