#pragma once

// Proof after the protocol: the block check of the update link is one XOR byte, which two
// errors in the same bit of a block pass unseen. Once the new software runs, the PC reads every
// byte the image's data records put into the flash back over the service bus and compares. The
// settings (VERIFY) say when: always, never, or only after a transfer over a line in doubt.

#include <cstdint>
#include <string_view>
#include <vector>

#include "link/protocol.h"

namespace torv {

// Bytes the image puts into the flash from `address` on: consecutive records joined.
struct FlashSpan {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

// The spans of the data records of the software's data area, end records (address FFFFFFh) left
// out. False when the data area cannot be read whole.
[[nodiscard]] bool image_flash_spans(std::string_view software_path, std::vector<FlashSpan>& spans);

enum class ReadbackEnd : uint8_t {
    Agreed,    // every byte read back as the image has it
    Differs,   // bytes differ, after reading them again
    NoAnswer,  // a memory read went unanswered as often as the service link asks
};

struct ReadbackResult {
    ReadbackEnd end = ReadbackEnd::Agreed;
    uint32_t bytes = 0;      // bytes compared
    uint32_t differing = 0;  // of them, bytes that differ
    uint32_t address = 0;    // the first differing flash address, or the unanswered read's
};

// Reads the spans back over the service link, open on `port`, from the flash of a phone of the
// boot family, with progress lines. Several requests are kept on their way so that the answers
// follow each other on the line; a request's answer is known by its length, which no other
// request on its way has. Bytes that differ are read again, up to twice, and count only when
// every reading differs.
[[nodiscard]] ReadbackResult read_back_flash(int port, int boot_family,
                                             const std::vector<FlashSpan>& spans);

// Why a run does not read its flash back (trace record 323).
enum class NoReadback : int {
    None = 0,
    VerifyNo = 1,       // VERIFY = NO
    NoSwitchOn = 2,     // SWITCH_ON = NO with VERIFY = AUTO: the new software is not started
    TypeEndsEarly = 3,  // EEPROM-simulation and voice-memo data end before the switch-on test
    Compressed = 4,     // the phone decompresses: its flash does not hold the records as sent
};

struct VerifyPlan {
    bool switch_on = false;  // the switch-on test runs
    bool read_back = false;  // ... and the flash is read back while the new software runs
    NoReadback reason = NoReadback::None;
    bool in_doubt = false;
};

// What the settings and the transfer make of the end of a run.
[[nodiscard]] VerifyPlan plan_verification(int verify_mode, bool switch_on, bool compressed,
                                           bool ends_before_switch_on, const LineQuality& line);

// After the statistics: a line where the flash should be but cannot be read back, and a warning
// where a success came over a line in doubt without a read-back. Traced.
void note_verification_plan(const VerifyPlan& plan, const LineQuality& line);

// The line that a read-back agreed ("flash verified: N bytes").
void announce_verified(const ReadbackResult& result);
// Ends the run for a read-back that failed: 360 for a difference, 361 for a phone that stopped
// answering.
[[noreturn]] void end_for_readback(const ReadbackResult& result);

// The exit codes of a read-back that failed.
inline constexpr int kExitFlashDiffers = 360;
inline constexpr int kExitReadbackNoAnswer = 361;

// The VERIFY setting as the update steps use it (set by run_update_steps).
void set_verify_mode(int mode);
[[nodiscard]] int verify_mode();

}  // namespace torv
