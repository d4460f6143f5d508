// When a local line writes the bytes the PC hands over: the first of a burst at once where a
// write costs little, together where a write costs more than a byte (a port under Wine).
#include "platform/host/line_pacer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using platform::HeldBytes;
using platform::LinePacer;

constexpr uint64_t kByteNs = 95'000;  // a byte of 8E1 at 115200 baud

// Hands over bytes at `at_ns` (one each), writing whenever take() says so; the sizes of the
// writes, each taking `write_ns`.
std::vector<std::size_t> hand_over(HeldBytes& held, const std::vector<uint64_t>& at_ns,
                                   uint64_t write_ns) {
    std::vector<std::size_t> writes;
    for (const uint64_t at : at_ns) {
        if (held.take(0x55, at, kByteNs)) {
            writes.push_back(held.bytes.size());
            held.bytes.clear();
            held.burst.written(write_ns);
        }
    }
    return writes;
}

TEST(HeldBytes, TheFirstByteOfABurstGoesAtOnceAndTheRestTogether) {
    HeldBytes held;
    // A PC that hands over a byte every 2 µs: the first goes alone, the rest once the queue
    // is full.
    std::vector<uint64_t> at;
    for (uint64_t i = 0; i < 80; ++i) {
        at.push_back(1'000'000 + 2'000 * i);
    }
    const auto writes = hand_over(held, at, 0);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], 1u);
    EXPECT_EQ(writes[1], LinePacer::kAheadNs / kByteNs) << "the queue filled";
}

TEST(HeldBytes, WhereAWriteTakesLongerThanAByteTheBurstsFirstBytesGoTogether) {
    HeldBytes held;
    held.burst.written(150'000);  // the line's last write took longer than a byte
    // The PC hands over a byte each time the write before returned: had the line taken the wire
    // for idle after each write, every byte would go alone.
    std::vector<uint64_t> at;
    for (uint64_t i = 0; i < 12; ++i) {
        at.push_back(1'000'000 + 2'000 * i);
    }
    const auto writes = hand_over(held, at, 150'000);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0], 4u) << "four bytes outlast two writes of 150 us";

    // A lone byte, written when the PC waits, and the next one handed over as that write
    // returns, after the wire is free: it starts a burst of its own, whose first bytes again go
    // together.
    held = HeldBytes{};
    held.burst.written(150'000);
    EXPECT_FALSE(held.take(0x55, 20'000'000, kByteNs));
    held.bytes.clear();
    held.burst.written(150'000);
    for (const uint64_t at : {20'152'000, 20'154'000, 20'156'000}) {
        EXPECT_FALSE(held.take(0x55, at, kByteNs));
    }
    EXPECT_TRUE(held.take(0x55, 20'158'000, kByteNs));
}

}  // namespace
