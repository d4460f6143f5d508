// The phone's answers as the block protocol receives them: any bytes from the far end of the
// cable, in virtual time, through the UART model and driver into await_answer. Every outcome is
// an answer taken, a failure handed on, or an end of the run through the reporter; none may read
// or write out of bounds or hang.
//
// Input: byte 0 chooses the expected MI (its value), bit 7 of byte 1 whether the send ended with
// the phone's own block start (FFh) and its low bits the wait (0..3 s); the rest is what the phone
// sends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/run.h"
#include "fuzz_pc.h"
#include "link/protocol.h"
#include "link/uart.h"
#include "platform/host/sim_host.h"
#include "platform/host/sim_line.h"
#include "platform/machine.h"

namespace {

void ignore_failure(int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2 || size > 600) {
        return 0;
    }
    torv::fuzz::CablePc pc;
    const platform::LineConfig link{57600, 8, platform::Parity::Even, 1};
    (void)pc.cable.b().configure(link);
    torv::uart_open(0, 2, torv::kFraming8E1, 0);
    pc.play(std::span<const uint8_t>(data + 2, size - 2));

    const uint8_t expected = data[0];
    const int send_result = (data[1] & 0x80) != 0 ? 0xFF : 0;
    const int wait = data[1] & 0x03;
    std::array<uint8_t, 68> answer{};
    try {
        torv::await_answer(0, answer, &torv::on_phone_error, &ignore_failure, expected, send_result,
                           wait);
    } catch (const platform::ProcessExit&) {
        // The run ended through the reporter, as a bad answer may make it.
    }
    return 0;
}
