#pragma once

// The power-on handshakes that bring a silent phone up so that the service link can try again:
// the ignition switch-on, and the E-Plix wake. Both run on an open service-link connection and
// use only the port layer's byte operations; they leave the port as they found it apart from
// DTR (the ignition line), which is off afterwards. Nothing is printed.

#include <cstdint>

namespace torv {

// The PC's waits before the knocks of each pass of the ignition switch-on, in milliseconds, used
// in this order and then from the start again.
inline constexpr uint16_t kIgnitionDelaysMs[] = {213, 209, 217};
// The ignition pulse of the E-Plix wake, in milliseconds.
inline constexpr uint16_t kWakePulseMs = 190;

// Bytes of the two exchanges.
inline constexpr uint8_t kIgnitionKnock = 0x00;    // the PC's knock
inline constexpr uint8_t kIgnitionReady = 0xA5;    // the phone is ready for the block
inline constexpr uint8_t kIgnitionConfirm = 0xB6;  // the phone has started from the block
inline constexpr uint8_t kWakeKnock = 0x55;        // the PC's knock
inline constexpr uint8_t kWakePresent = 0xA0;      // the phone is there
inline constexpr uint8_t kWakeConfirm = 0xA5;      // the phone has taken the block

// The start-up wait the phone reports after the ignition block, in units of 1.024 ms, as the PC
// waits it: FFFFh stands for 128.
[[nodiscard]] uint32_t startup_wait_ms(uint16_t reported);

// The ignition switch-on at 19200 baud with even parity: DTR on, up to 4 passes of 25 knocks
// (00h) until the phone prompts with A5h, the 66-byte ignition block, then the phone's start-up
// wait and its B6h. 1 when the phone confirmed (the PC has waited the start-up time), else 0.
int kdl_switch_on(int port);

// The E-Plix wake with even parity: a 190 ms pulse on DTR, up to 20 knocks (55h) until the phone
// answers A0h, the 80-byte block, and the phone's A5h. 1 when the phone confirmed, else 0.
int phone_wake_eplix(int port);

}  // namespace torv
