#pragma once

// The phone checks over the service link: before the update, contact with the running phone
// (powering it on when it is silent), its battery and ignition line, its software against the
// file's, and switching it off for the boot; after the update, switching it on again and testing
// that the new software runs. Each takes the phone's COM number (1..4) and opens the link on it
// at 57600 baud; the operator's answers are single keys.

#include <functional>

#include "files/xbi.h"
#include "runtime/keys.h"

namespace torv {

// Results of phone_contact.
inline constexpr int kContactMade = 0;      // the link is left open for phone_check_conditions
inline constexpr int kContactDeclined = 1;  // no contact, and the operator did not go on
inline constexpr int kContactSkipped = 2;   // no contact, and the operator chose to go on

// Results of phone_check_conditions.
inline constexpr int kConditionsMet = 0;
inline constexpr int kConditionsRefused = 1;   // the reason has been printed
inline constexpr int kConditionsAccepted = 2;  // the operator accepted a difference

// Up to 5 alive checks, with a power-on handshake after each unanswered one (the boot family's
// power_on_before); a dot for each pass from the second on. Without contact the operator is asked
// whether to go on all the same.
[[nodiscard]] int phone_contact(int com, int boot_family);

// Battery, ignition line (unless the header says no_ignition_test), the software rules (strict
// for software appended to the program, `xbi_file_mode` 0; asking the operator for an XBI file)
// and, unless refused, switching the phone off. Closes the link.
[[nodiscard]] int phone_check_conditions(const XbiHeader& header, int com, int xbi_file_mode);

// What the run checks of the new software while it answers, before the test reports success:
// 0 lets it report success; any other value ends the test with that result, without message 65.
using RunningSoftwareCheck = std::function<int(int port)>;

// Switches the phone on five times (by the boot family's power_on_after) and looks for the new
// software: 1 when it answers, reports its date and passes `check` (when given); 0 when it stays
// silent or writes an "EXIT" text (a message has been printed then); else the check's result.
[[nodiscard]] int phone_switch_on_test(int com, int boot_family, int xbi_file_mode,
                                       const RunningSoftwareCheck& check = {});

// One key from the operator, echoed and followed by a line feed, in upper case; 0 when there is
// no input left (answer_is_yes tells "Y" and "J", in either language).
[[nodiscard]] int read_answer_key();

}  // namespace torv
