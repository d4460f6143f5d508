// Service-bus frames as the service link receives them: any bytes from the phone's end of the
// cable, in virtual time, through the UART model, the serial library and the port layer into
// kdl_receive_frame. Every call must end within its bounds with a length of 0..255 and no read or
// write out of bounds.
//
// Input: byte 0 the type filter, byte 1 the first-byte filter, byte 2 the rate (low two bits:
// 57600, 115200, 400000, 19200) and how many receives follow one another (bits 2..3, 1..4); the
// rest is what the phone sends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "driver/run.h"
#include "fuzz_pc.h"
#include "platform/host/sim_host.h"
#include "platform/host/sim_line.h"
#include "platform/machine.h"
#include "service/kdl.h"

namespace {

constexpr int kIndexes[] = {7, 9, 12, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 3 || size > 2100) {
        return 0;
    }
    torv::fuzz::CablePc pc;
    const int index = kIndexes[data[2] & 0x03];
    const int receives = 1 + ((data[2] >> 2) & 0x03);
    if (torv::kdl_open(0, index, 1024) != 1) {
        std::abort();
    }
    (void)pc.cable.b().configure(pc.cable.a().config());
    pc.play(std::span<const uint8_t>(data + 3, size - 3));

    for (int i = 0; i < receives; ++i) {
        std::array<uint8_t, 255> payload{};
        uint8_t type = 0;
        const uint64_t start = pc.host.now_ns();
        const int n = torv::kdl_receive_frame(0, data[0], data[1], &type, payload.data());
        // The limit and one frame's time on the clock, the attempt under way, and some slack.
        if (n < 0 || n > 255 || pc.host.now_ns() - start > 1'500'000'000) {
            std::abort();
        }
    }
    (void)torv::kdl_close(0);
    return 0;
}
