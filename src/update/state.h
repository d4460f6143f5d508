#pragma once

// The state number: which update step is in progress. It serves the trace only; every step that
// sets it writes trace record 259 with the state's name.

#include <cstdint>

namespace torv {

enum UpdateState : uint16_t {
    kStateIllegal = 0,  // never set
    kStateBootPlix = 1,
    kStateBootEplix = 2,
    kStateSendUpdateSoftware = 3,
    kStateCheckFlashCode = 4,
    kStateRequestFlashSize = 5,
    kStateCheckFlashSize = 6,
    kStateAdaptTimings = 7,
    kStateChooseEraseMethod = 8,
    kStateTestAndEraseAreas = 9,
    kStateSendTestArea = 10,
    kStateSendEraseArea = 11,
    kStateEraseFlash = 12,
    kStateSendEraseFlash = 13,
    kStateCheckEraseInfo = 14,
    kStateSendMobileSoftware = 15,
    kStateReportStatistics = 16,
    kStateFinishUpdate = 17,
    kStateRequestFlashCode = 18,
    kStateSendFlashSimulation = 19,
    kStateCheckCompression = 20,
};

// The name of state n as stored; the name of state 0 for a number outside 0..20.
[[nodiscard]] const char* state_name(int n);

// Sets the state number and writes trace record 259 with its name.
void set_state(UpdateState state);
// Sets the state number without a record (the statistics step traces the state before it).
void set_state_untraced(UpdateState state);

[[nodiscard]] UpdateState current_state();

void reset_update_state();

}  // namespace torv
