#pragma once

// The fault campaign: whole runs of torv in-process against the simulated phone in virtual time,
// one for each way a phone of each boot family can fail at each step of an update, under the
// settings that change the update's path. Every run is judged by the same rules, not by a fixture
// of its own: exit 0 only when the phone's flash holds every record of the image; otherwise the
// code that the failing step ends with; and whatever the end, the port closed, the terminal
// restored, no software buffer held and no file of the user's changed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_fixture.h"

namespace campaign {

// How a run is set up: the image, TORV.INI and the command line.
struct Settings {
    std::string name{};
    bool phone_checks = true;  // false: NOCHECK
    bool check_file = true;    // CHECK_FILE
    bool switch_on = true;     // SWITCH_ON
    std::string verify = "AUTO";
    bool erase_areas = true;  // false: the whole flash is erased
    uint8_t sw_type = 0;      // 4 and 5: split software
    bool compressed = false;  // family 3 only
    bool tsw_file = true;     // the update software from a file (TEST_SW), not built in
};

// How the phone fails.
enum class Fault : uint8_t {
    None,
    Silent,      // silent=STEP: from that step on the phone sends nothing
    NakStorm,    // nak=STEP:10
    NakOnce,     // nak=STEP: refused once, then taken
    Error,       // error=STEP:CODE
    OwnBlock,    // own_block=STEP: a text block in place of the acknowledgement
    Refusal,     // rom_answer=STEP:15h (or, for the E-Plix synchronisation, a wrong mask)
    PowerCut,    // power_cut=STEP: at once
    PowerCutIn,  // power_cut=STEP:MS: in the middle of the step (an erase)
    Burst,       // burst=STEP: eight bytes on the line struck from the step on
    Noise,       // noise on the line for the whole session
    // The running phone, before and after the update:
    LowBattery,     // battery_mv=3000: the phone checks refuse it
    IgnitionLow,    // ignition_line=low: a defective ignition line
    NeverRestarts,  // restart=never: the new software does not start
    ReadsStop,      // memory_reads=3: it stops answering the read-back
    BadCell,        // flash_fault: a cell takes a wrong value, and the phone acknowledges it
};

// The faults of the running phone, which strike no step of the update link.
inline constexpr Fault kRunningPhoneFaults[] = {
    Fault::LowBattery, Fault::IgnitionLow, Fault::NeverRestarts, Fault::ReadsStop, Fault::BadCell};

[[nodiscard]] const char* fault_name(Fault f);

// One scenario of the campaign.
struct Scenario {
    int family = 1;
    Settings settings{};
    Fault fault = Fault::None;
    std::string step{};  // the step's name as the phone knows it
    uint32_t occurrence = 1;
    bool date_stamp = false;  // the step is the programming date's record
    uint32_t seed = 1;        // the error code, the noise

    [[nodiscard]] std::string phone_options() const;
    [[nodiscard]] std::string text() const;
};

// The boot blocks a Plix/V4 phone takes (the simulated phone's boot_blocks): the last one is
// never answered.
inline constexpr int kPlixBootBlocks = 4;

// The code a failing step ends with: nothing when the fault leaves the update to go on (a block
// refused once), or when the end depends on more than the step (the campaign then judges the
// run by the rules that hold for every end).
[[nodiscard]] std::optional<int> expected_code(const Scenario& s);

// True for a step of the boot ROM's dialogue.
[[nodiscard]] bool boot_step(const std::string& step);

// The ends a burst of noise at a step may have; empty for other faults, and at the boot.
[[nodiscard]] std::vector<int> burst_ends(const Scenario& s);

// The settings tried with each family.
[[nodiscard]] std::vector<Settings> settings_for(int family);

// A step of an update as the phone saw it: its name and how often it came.
struct Step {
    std::string name;
    uint32_t count = 0;
};

class CampaignTest : public torv::test::RunTest {
protected:
    struct Outcome {
        std::optional<int> code;
        bool flash_holds_image = false;
        bool warned = false;  // the line was in doubt and nothing was read back
        std::string out;
        std::string record;
    };

    // Runs one scenario on a fresh phone and checks what holds for every end; the phone stays
    // attached for a second run.
    Outcome run_scenario(const Scenario& s);
    // Runs torv again on the phone as the last run left it, switched on again.
    Outcome run_again(const Scenario& s);
    // The steps the phone saw in a run without a fault, in order.
    std::vector<Step> steps_of(int family, const Settings& settings);
    // Checks the scenario's end against its step's code.
    void judge(const Scenario& s, const Outcome& o);

    sim::SimPhone* phone = nullptr;

private:
    void put_image(int family, const Settings& settings);
    Outcome run(const Scenario& s);
    std::map<std::string, std::string> user_files() const;
    std::vector<uint8_t> m_records;  // the image's data records
};

// True for the long soak (`--long` on the command line).
bool long_run();
void set_long_run(bool on);

}  // namespace campaign
