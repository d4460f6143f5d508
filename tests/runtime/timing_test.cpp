// Millisecond waits on the PC timer, in virtual time, with both calibrations.

#include "runtime/timing.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/pc.h"
#include "support/sim_pc.h"

namespace {

class TimingTest : public torv::test::SimPcTest {
protected:
    TimingTest() { host.set_idle_step_limit_ns(0); }  // exact steps: the tests time single waits
    // Puts channel 0 into rate-generator mode: the counter steps by one per input clock.
    static void single_step_counter() {
        platform::outb(0x43, 0x34);
        platform::outb(0x40, 0);
        platform::outb(0x40, 0);
    }
};

TEST_F(TimingTest, CalibrationFollowsTheCounter) {
    EXPECT_EQ(torv::timing_init(), torv::kCountsPerMsSquareWave) << "square wave: always odd";
    single_step_counter();
    EXPECT_EQ(torv::timing_init(), torv::kCountsPerMsSingleStep);
}

TEST_F(TimingTest, DelaysLastAtLeastTheirTimeWithEitherCalibration) {
    for (const bool single : {false, true}) {
        if (single) {
            single_step_counter();
        }
        torv::reset_timing();
        torv::timing_init();
        for (const uint16_t ms : {1, 27, 500}) {
            const double t0 = now_ms();
            torv::delay_ms(ms);
            const double took = now_ms() - t0;
            // 2386 and 1193 counts a millisecond are a hair below the timer's 2386.364 and
            // 1193.182: a delay is short by 0.015 %.
            EXPECT_GE(took, ms * 0.9998) << ms << " ms, single-step " << single;
            EXPECT_LT(took, ms + 0.1) << ms << " ms, single-step " << single;
        }
    }
}

TEST_F(TimingTest, DelaysMoveTheClockOnTwiceACounterPeriodAndStopForATimer) {
    for (const bool single : {false, true}) {
        SCOPED_TRACE(testing::Message() << "single-step " << single);
        if (single) {
            single_step_counter();
        }
        torv::reset_timing();
        torv::timing_init();
        const uint64_t start = host.now_ns();
        torv::test::CountingPeer peer(start + 123'456'789);
        host.add_peer(&peer);
        torv::delay_ms(500);
        host.remove_peer(&peer);
        const double took = (host.now_ns() - start) / 1e6;
        EXPECT_GE(took, 500 * 0.9998);
        EXPECT_LT(took, 500.01);
        EXPECT_EQ(peer.fired_at_ns, start + 123'456'789) << "the peer's timer is an event";
        // Every 27.5 ms (square wave) or 54.9 ms (single steps) the counter wraps: the program
        // looks twice in each period, a few interrupt points to a look (stepping the clock
        // instead would take 500,000).
        EXPECT_LE(peer.runs, 10 * 2 * 500 / (single ? 54 : 27) + 20);
    }
}

TEST_F(TimingTest, ZeroReturnsAtOnce) {
    const double t0 = now_ms();
    torv::delay_ms(0);
    EXPECT_LT(now_ms() - t0, 0.02);
}

TEST(WaitCounts, TargetAtTheWrapEndsAtTheWrap) {
    // start 65000, 536 counts: the target is exactly 65536.
    std::vector<uint16_t> readings = {65000, 65200, 65535, 3, 9};
    std::size_t reads = 0;
    torv::wait_counts([&] { return readings.at(reads++); }, 536);
    // The wrap brings the target down to 0, which the next reading reaches.
    EXPECT_EQ(reads, 5u);
}

TEST(WaitCounts, TargetSkippedInsideThePeriodEndsAtTheWrap) {
    // The target 65400 lies between two readings; the wrap ends the wait.
    std::vector<uint16_t> readings = {65000, 65300, 100, 200};
    std::size_t reads = 0;
    torv::wait_counts([&] { return readings.at(reads++); }, 400);
    EXPECT_EQ(reads, 3u);
}

TEST(WaitCounts, TargetInTheNextPeriodWaitsThroughTheWrap) {
    std::vector<uint16_t> readings = {65000, 65500, 10, 499, 500, 501};
    std::size_t reads = 0;
    torv::wait_counts([&] { return readings.at(reads++); }, 1036);  // 65000 + 1036 - 65536 = 500
    EXPECT_EQ(reads, 5u);
}

TEST_F(TimingTest, ServiceLibraryInstanceIsSeparate) {
    single_step_counter();
    torv::timing_init();
    EXPECT_EQ(torv::program_timing().counts_per_ms(), torv::kCountsPerMsSingleStep);
    EXPECT_EQ(torv::kdl_timing().counts_per_ms(), torv::kCountsPerMsSquareWave);
    // Its read_timer leaves the interrupt flag as it is.
    platform::disable_interrupts();
    (void)torv::kdl_timing().read_timer();
    EXPECT_FALSE(platform::interrupts_enabled());
    (void)torv::read_timer();
    EXPECT_FALSE(platform::interrupts_enabled()) << "restored, not switched on";
    platform::enable_interrupts();
}

}  // namespace
