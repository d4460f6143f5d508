#pragma once

// The boot dialogue of E-Plix and E-Plix-Plus phones, over the service link's port layer: the
// boot ROM is synchronised with 55h bytes while the ignition line (DTR) is held on and answers
// with its mask number; six boot-strap-loader blocks follow, each asked for with the prompt A5h,
// and between blocks 4 and 5 the line can be switched to a higher rate. The boot prints nothing:
// its progress and error texts go into a message buffer, and its result code says what went wrong.
//
// The caller has opened the service-link connection at the boot rate (57600 baud, 8N1).

#include <cstddef>
#include <cstdint>

namespace torv {

// Result codes of the last boot.
enum EplixResultCode : int {
    kEplixOk = 0,
    kEplixTimeout = 1,      // a byte did not come within 55 BIOS ticks
    kEplixMemoryError = 2,  // the phone's RAM test failed (codes 11h, 12h, 13h)
    kEplixPhoneError = 3,   // the RAM-test frame carried another code
    kEplixWrongByte = 4,    // a wrong byte in place of a prompt or acknowledgement, or mask number
    kEplixNoResponse = 5,   // no answer at all to 200 synchronisation bytes
};

// The message buffer holds at most this many characters and a terminating zero.
inline constexpr std::size_t kEplixMessageMax = 102;

// Synchronises and boots the phone on service-link port `port` (0..3). `baud_index` is the
// service link's rate the update should run at; 9 to 13 ask for the rate switch, any other
// index boots at 57600 without one. `plus` is 1 for E-Plix-Plus (boot family 5). 1 when the boot
// completed, 0 when it failed (EplixResult tells why).
[[nodiscard]] int EplixBoot(int port, int baud_index, int plus);

// Waits for the boot-ready block the loader sends after the last block: 1 when it came
// (FFh FFh FFh 01h 01h and a good check byte), 0 otherwise.
[[nodiscard]] int EplixBootOk(int port);

// The byte the boot ROM answered the synchronisation with.
[[nodiscard]] uint8_t EplixMaskNumber();
// The result code of the last boot.
[[nodiscard]] int EplixResult();
// The last progress or error text of the boot.
[[nodiscard]] const char* EplixMessage();

void reset_eplix_boot();

}  // namespace torv
