#pragma once

// The run as events, for scripts and station tools that watch many runs: with TORV_EVENTS set (a
// file, a FIFO, or fd:N), one JSON object per line (docs/events.schema.json): the run's start,
// each step as it begins, the progress of the data check and of the transfer, each catalogue
// message the console shows, what the phone's service bus reported of its software, and the end
// with the exit code. The console output is the same with and without them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torv {

enum class RunStep : uint8_t {
    Contact,
    DataCheck,
    Checks,
    Boot,
    UpdateSoftware,
    Erase,
    Transfer,
    Statistics,
    SwitchOnTest,
};

struct RunStart {
    std::string version;  // "1.94"
    int com = 1;          // the phone's COM port
    std::string image;    // the XBI file, or the program's own file for appended software
    bool appended = false;
    bool check_phone = true;
};

// The phone's statistics at the end of an update; the dates and times as the phone sent them
// (code page 437).
struct PhoneStatistics {
    std::string last_date, last_time, this_date, this_time;
    std::optional<unsigned> flash_code;  // not for appended software
    unsigned update_operations = 0;
    std::optional<unsigned> erase_pulses;  // not for appended software
    unsigned interruptions = 0;
};

// What the line did during the transfer: blocks sent again, blocks refused with NAK, blocks left
// without an answer, bytes the PC's UART received with a parity or framing error.
struct TransferLine {
    unsigned blocks_repeated = 0;
    unsigned naks = 0;
    unsigned answer_timeouts = 0;
    unsigned uart_errors = 0;
};

// Opens the stream TORV_EVENTS names, when it is set; one that cannot be opened is said on the
// error stream and the run goes on without it. From then on every end of the run writes the end
// event.
void open_events();
[[nodiscard]] bool events_on();

void event_start(const RunStart& start);
// A step begins; the same step again is no news.
void event_step(RunStep step);
// Bytes done of the total (0: not known) in the data check or the transfer; written when the done
// part has grown by a thousandth of the total, and at its end.
void event_progress(RunStep step, uint64_t done, uint64_t total);
// What the service bus answered of the phone's software (code page 437): before the boot it is
// the software the phone had, from then on the new one.
void event_phone_project(std::string_view project);
void event_phone_version(unsigned version);
void event_phone_date(std::string_view date);
void event_statistics(const PhoneStatistics& statistics);
// From the transfer's start on, the end event asks `counts` what the line did, however the run
// ends.
void event_transfer_line(TransferLine (*counts)());

void reset_events();

}  // namespace torv
