#include "service/phone_tests.h"

#include <array>

#include "files/boot_families.h"
#include "platform/pc.h"
#include "runtime/format.h"
#include "runtime/messages.h"
#include "runtime/timing.h"
#include "service/kdl.h"
#include "service/kdl_port.h"
#include "service/kdl_queries.h"
#include "service/phone_checks.h"
#include "service/power_on.h"
#include "trace/trace.h"

namespace torv {
namespace {

constexpr std::size_t kReceiveSize = 1024;
constexpr int kContactPasses = 5;
constexpr int kSwitchOnAttempts = 5;
constexpr int kSwitchOnPasses = 5;
// Between the switch-off commands and alive checks, and between the switch-on attempts.
constexpr uint16_t kPollMs = 500;
// Before each look for the new software's text and alive answer.
constexpr uint16_t kSwitchOnPassMs = 1000;
constexpr uint16_t kBeforeDateMs = 500;
constexpr uint16_t kBeforeCloseMs = 100;

void open_link(int port) {
    (void)kdl_open(port, kBaudIndex57600, kReceiveSize);
}

// Powers a silent phone on, by the handshake its family takes.
void power_on(int port, PowerOn handshake) {
    if (handshake == PowerOn::EplixWake) {
        (void)phone_wake_eplix(port);
    } else {
        (void)kdl_switch_on(port);
    }
    trace_write(trc::kPowerOnAttempt);
}

// The phone's software as it reports it, each text zero-terminated; what it does not answer
// stays empty (version 0).
struct PhoneSoftware {
    std::array<char, kProjectNameLength + 1> name{};
    uint8_t version = 0;
    std::array<char, kSwDateLength + 1> date{};
};

void read_name(int port, int boot_family, PhoneSoftware& sw, const XbiHeader& header) {
    (void)phone_project_name(port, reinterpret_cast<uint8_t*>(sw.name.data()), boot_family);
    trace_write(trc::kProjectNames, sw.name.data(), header.mobile);
}

void read_version(int port, PhoneSoftware& sw, const XbiHeader& header) {
    sw.version = phone_sw_version(port);
    trace_write(trc::kSwVersions, sw.version, header.svn);
}

void read_date(int port, int boot_family, PhoneSoftware& sw, const XbiHeader& header) {
    (void)phone_sw_date(port, sw.date.data(), boot_family);
    trace_write(trc::kSwDates, sw.date.data(), header.sw_date);
}

// The ignition line is the port's DTR; the phone tells whether it sees ignition. True when the
// line is defective (the message has been printed).
bool ignition_line_defective(int port) {
    int state = phone_ignition_on(port);
    trace_write(trc::kIgnitionState, state);
    if (state != 0) {
        (void)kdl_dtr_off(port);
        trace_write(trc::kIgnitionLine, 0);
        state = phone_ignition_on(port);
        trace_write(trc::kIgnitionState, state);
        if (state != 0) {
            show<Msg::ignition_line_high>();
            trace_write(trc::kIgnitionStuckHigh);
            return true;
        }
    }
    (void)kdl_dtr_on(port);
    trace_write(trc::kIgnitionLine, 1);
    state = phone_ignition_on(port);
    trace_write(trc::kIgnitionState, state);
    (void)kdl_dtr_off(port);
    trace_write(trc::kIgnitionLine, 0);
    if (state != 0) {
        trace_write(trc::kIgnitionGood);
        return false;
    }
    trace_write(trc::kIgnitionStuckLow);
    show<Msg::ignition_line_low>();
    return true;
}

// Software appended to the program: a phone of another project, with a newer version or with
// newer software is refused.
int strict_rules(int port, const XbiHeader& header) {
    PhoneSoftware sw;
    read_name(port, header.boot_family, sw, header);
    if (project_names_equivalent(sw.name.data(), header.mobile) == 0) {
        show<Msg::other_phone_type_refused>(header.mobile, sw.name.data());
        return kConditionsRefused;
    }
    read_version(port, sw, header);
    if (sw.version > header.svn) {
        show<Msg::older_version_refused>(header.svn, sw.version);
        return kConditionsRefused;
    }
    read_date(port, header.boot_family, sw, header);
    if (sw_date_older(header.sw_date, sw.date.data()) != 0) {
        show<Msg::older_date_refused>(header.sw_date, sw.date.data());
        return kConditionsRefused;
    }
    return kConditionsMet;
}

// are_you_sure and the operator's answer to it: accepted (trace 287) or refused.
int are_you_sure(const TraceRecord* answered) {
    show<Msg::are_you_sure>();
    const int key = read_answer_key();
    if (answered != nullptr) {
        trace_write(*answered);
    }
    if (answer_is_yes(key)) {
        trace_write(trc::kDifferenceAccepted);
        return kConditionsAccepted;
    }
    return kConditionsRefused;
}

// Software from an XBI file: the operator decides on each difference.
int interactive_rules(int port, const XbiHeader& header) {
    int result = kConditionsMet;
    PhoneSoftware sw;
    read_name(port, header.boot_family, sw, header);
    if (project_names_equivalent(sw.name.data(), header.mobile) == 0) {
        show<Msg::other_phone_type_question>(header.mobile, sw.name.data());
        const int key = read_answer_key();
        trace_write(trc::kProjectAnswer, static_cast<char>(key));
        if (!answer_is_yes(key)) {
            return kConditionsRefused;
        }
        trace_write(trc::kDifferenceAccepted);
        result = kConditionsAccepted;
    }
    read_version(port, sw, header);
    const bool phone_newer = sw.version > header.svn;
    read_date(port, header.boot_family, sw, header);
    const bool file_older = sw_date_older(header.sw_date, sw.date.data()) != 0;

    if (phone_newer && file_older) {
        show<Msg::older_version_question>(header.svn, header.sw_date, sw.version, sw.date.data());
        trace_write(trc::kOlderSwShown);
        return are_you_sure(nullptr);
    }
    if (phone_newer) {
        show<Msg::versions_inconsistent>(sw.date.data(), sw.version, header.sw_date, header.svn);
        ansi_print(ansi::kBrightRed);
        print("%d\n", header.svn);
        ansi_print(ansi::kReset);
        trace_write(trc::kVersionsInconsistent);
        return are_you_sure(nullptr);
    }
    if (file_older) {
        show<Msg::older_date_question>(header.sw_date, sw.date.data());
        return are_you_sure(&trc::kOlderDateAnswer);
    }
    return result;
}

// Switches the phone off and waits until it no longer answers; a phone that needs it is sent
// the command again while it still answers.
void switch_phone_off(int port) {
    const int repeat = phone_off_repeat(port);
    trace_write(trc::kSwitchOffRepeat, repeat);
    show<Msg::phone_switching_off>();
    phone_switch_off(port);
    trace_write(trc::kSwitchOffSent);
    for (;;) {
        kdl_delay_ms(kPollMs);
        if (kdl_alive(port, 0) != kAliveAnswer) {
            return;
        }
        if (repeat != 0) {
            trace_write(trc::kSwitchOffSent);
            phone_switch_off(port);
        }
    }
}

// new_software_not_working in red: the update went through, the new software does not seem to run.
void new_software_not_running() {
    ansi_print(ansi::kBrightRed);
    show<Msg::new_software_not_working>();
    ansi_print(ansi::kReset);
    trace_write(trc::kSwitchOnFailed);
}

}  // namespace

int read_answer_key() {
    int key = platform::getch();
    if (key < 0) {
        key = 0;  // no input left: no answer, which counts as no
    } else if (key >= 0x20 && key < 0x7F) {
        print("%c", key);
    }
    print_text("\n");
    return ascii_upper(key);
}

int phone_contact(int com, int boot_family) {
    const int port = com - 1;
    open_link(port);
    const PowerOn handshake = boot_family_row(boot_family).power_on_before;
    int passes = 0;
    while (passes < kContactPasses) {
        ++passes;
        if (kdl_alive(port, 0) == kAliveAnswer) {
            trace_write(trc::kContactMade);
            return kContactMade;
        }
        power_on(port, handshake);
        if (passes >= 2) {
            print_text(".");
        }
    }
    (void)kdl_close(port);
    show<Msg::no_contact_try_anyway>();
    show<Msg::are_you_sure>();
    const int key = read_answer_key();
    trace_write(trc::kNoContactAnswer, passes, static_cast<char>(key));
    return answer_is_yes(key) ? kContactSkipped : kContactDeclined;
}

int phone_check_conditions(const XbiHeader& header, int com, int xbi_file_mode) {
    const int port = com - 1;
    open_link(port);  // still open from the contact, as a rule

    const uint16_t mv = phone_battery_mv(port);
    const uint16_t threshold = boot_family_row(header.boot_family).battery_min_mv;
    trace_write(trc::kBattery, mv, threshold);
    if (mv < threshold) {
        show<Msg::battery_low>();
        (void)kdl_close(port);
        return kConditionsRefused;
    }
    if (header.no_ignition_test == 0 && ignition_line_defective(port)) {
        (void)kdl_close(port);
        return kConditionsRefused;
    }
    const int result =
        xbi_file_mode == 0 ? strict_rules(port, header) : interactive_rules(port, header);
    if (result == kConditionsRefused) {
        (void)kdl_close(port);
        return kConditionsRefused;
    }
    switch_phone_off(port);
    (void)kdl_close(port);
    return result;
}

int phone_switch_on_test(int com, int boot_family, int xbi_file_mode,
                         const RunningSoftwareCheck& check) {
    const int port = com - 1;
    open_link(port);
    const PowerOn handshake = boot_family_row(boot_family).power_on_after;
    for (int i = 0; i < kSwitchOnAttempts; ++i) {
        kdl_delay_ms(kPollMs);
        power_on(port, handshake);
    }

    std::array<char, kExitTextSize> text{};
    bool exit_text = false;
    bool alive = false;
    for (int pass = 0; pass < kSwitchOnPasses && !exit_text && !alive; ++pass) {
        trace_write(trc::kSwitchOnPass);
        kdl_delay_ms(kSwitchOnPassMs);
        exit_text = phone_exit_text(port, text.data()) != 0;
        alive = !exit_text && kdl_alive(port, 0) == kAliveAnswer;
    }

    int result = 0;
    if (exit_text) {
        // The new software runs, but reports that it stopped.
        trace_write(trc::kSwitchOnExitText, text.data());
        if (xbi_file_mode == 1) {
            ansi_print(ansi::kBrightRed);
            show<Msg::new_software_check_failed>();
            print("%s\n", text.data());
            ansi_print(ansi::kReset);
        } else {
            new_software_not_running();
        }
    } else if (alive) {
        kdl_delay_ms(kBeforeDateMs);
        std::array<char, kSwDateLength + 1> date{};
        if (phone_sw_date(port, date.data(), boot_family) != nullptr) {
            trace_write(trc::kSwitchOnDate, date.data());
            result = check ? check(port) : 0;
            if (result == 0) {
                show<Msg::update_succeeded>(date.data());
                result = 1;
            }
        } else {
            new_software_not_running();
        }
    } else {
        new_software_not_running();
    }
    kdl_delay_ms(kBeforeCloseMs);
    (void)kdl_close(port);
    return result;
}

}  // namespace torv
