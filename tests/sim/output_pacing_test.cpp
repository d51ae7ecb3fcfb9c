/*
 * Drives the two pacers with made-up time points, so the results don't depend on how fast the test
 * machine runs. A LinePacer is restarted at a start time, asked whether a line is due and told
 * when one was sent. A BytePacer hands out an allowance in bytes, and the caller reports back what
 * it spent.
 */
#include "sim/output_pacing.h"

#include <gtest/gtest.h>

namespace tarvex::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sends every line as soon as it is due, looking every millisecond.
int lines_sent_in(LinePacer& pacer, SimClock::time_point start, milliseconds span) {
    int sent = 0;
    for (auto t = start; t < start + span; t += milliseconds(1)) {
        while (pacer.due(t)) {
            pacer.sent(t);
            ++sent;
            // Ends the loop for a pacer that stays due at the same instant, as one with rate 0
            // does.
            if (sent > 100000)
                return sent;
        }
    }
    return sent;
}

TEST(SimLinePacer, sendsRateLinesASecond) {
    const SimClock::time_point t0{};
    for (uint32_t rate : {1u, 20u, 1000u}) {
        LinePacer pacer(rate);
        pacer.restart(t0);
        EXPECT_EQ(lines_sent_in(pacer, t0, seconds(2)), static_cast<int>(2 * rate)) << rate;
    }
}

TEST(SimLinePacer, fallingBehindDoesNotBurst) {
    const SimClock::time_point t0{};
    LinePacer pacer(20);
    pacer.restart(t0);
    pacer.sent(t0);
    // The line was blocked for five seconds; afterwards the pace is the rate again.
    const auto later = t0 + seconds(5);
    EXPECT_TRUE(pacer.due(later));
    // Five blocked seconds at 20 lines a second are 100 missed lines. The 20 expected in the next
    // second show that they are not made up for.
    pacer.sent(later);
    EXPECT_EQ(lines_sent_in(pacer, later, seconds(1)), 20);
}

TEST(SimLinePacer, rateZeroIsAlwaysDue) {
    LinePacer pacer(0);
    pacer.restart(SimClock::time_point{});
    for (int i = 0; i < 1000; ++i)
        pacer.sent(SimClock::time_point{});
    EXPECT_TRUE(pacer.due(SimClock::time_point{}));
}

TEST(SimBytePacer, letsOutTheLineRateAfterTheFirstBurst) {
    const SimClock::time_point t0{};
    BytePacer pacer(kLineBytesPerSecond, 64);
    std::size_t total = 0;
    for (auto t = t0; t <= t0 + seconds(2); t += milliseconds(4)) {
        const std::size_t n = pacer.allowance(t);
        pacer.spent(n);
        total += n;
    }
    // The budget starts with the full 64 bytes, and two seconds at the line rate come on top. The
    // tolerance leaves room for rounding.
    EXPECT_NEAR(static_cast<double>(total), 2.0 * kLineBytesPerSecond + 64, 2.0);
}

TEST(SimBytePacer, waitForByteCoversTheMissingBudget) {
    const SimClock::time_point t0{};
    BytePacer pacer(kLineBytesPerSecond, 64);
    pacer.spent(pacer.allowance(t0));
    const auto wait = pacer.wait_for_byte();
    EXPECT_GT(wait, SimClock::duration::zero());
    EXPECT_GE(pacer.allowance(t0 + wait), 1u);
    EXPECT_EQ(BytePacer(0, 64).allowance(t0), SIZE_MAX);
}

} // namespace
} // namespace tarvex::sim
