#include "update/state.h"

#include <array>

#include "trace/trace.h"

namespace torv {
namespace {

struct StateEntry {
    uint16_t number;
    const char* name;
};

constexpr std::array<StateEntry, 21> kStates{{
    {0, "Illegaler Status!"},
    {1, "Anbooten Plix/HiPlix"},
    {2, "Anbooten EPlix"},
    {3, "TestSwSenden"},
    {4, "FlashCode checken"},
    {5, "Flashgroesse anfordern"},
    {6, "Flashgroesse auswerten"},
    {7, "bei OS != DOS Kommunik.timings anpassen"},
    {8, "FlashLoeschmethode installieren"},
    {9, "Flashbereiche testen, dann loeschen"},
    {10, "TestAreaMsg senden"},
    {11, "Flashbereich loeschen"},
    {12, "FlashCodePart loeschen"},
    {13, "Flash loeschen ... "},
    {14, "EraseInfo auswerten"},
    {15, "Master-SW senden"},
    {16, "Statistikdaten ausgeben"},
    {17, "TORV beenden und aufraeumen"},
    {18, "Flash-Code anfordern"},
    {19, "Flash simulieren"},
    {20, "Compression checken"},
}};

UpdateState g_state = kStateIllegal;

}  // namespace

const char* state_name(int n) {
    if (n < 0 || n >= static_cast<int>(kStates.size())) {
        n = 0;
    }
    return kStates[static_cast<std::size_t>(n)].name;
}

void set_state(UpdateState state) {
    g_state = state;
    trace_write(trc::kUpdateState, state_name(state));
}

void set_state_untraced(UpdateState state) {
    g_state = state;
}

UpdateState current_state() {
    return g_state;
}

void reset_update_state() {
    g_state = kStateIllegal;
}

}  // namespace torv
