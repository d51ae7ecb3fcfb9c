/*
 * Checks how ReadGather decides, after each read, whether to read again at once, wait for the
 * port, or let bytes collect for a while first. The tests report reads with read() and finished
 * lines with line(), then ask read_due, watch_port and wait_ms what comes next. Each call is given
 * its time, so no test sleeps and the limits can be hit to the microsecond. The first table covers
 * the plain gather, the second the longer one used while lines stream, and the single tests the
 * limits of both.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "link/read_gather.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Clock = ReadGather::Clock;

// What the worker does before its next read, 1 ms after the last one.
struct Before {
    bool read_at_once; // reads without waiting
    bool watches_port; // a wait wakes for the port
    int wait_ms;       // the wait's time-out (-1: none)
};

// EXPECT_EQ needs this to compare two rows, and the stream operator below lets a failure print the
// three answers by name instead of raw bytes.
bool operator==(const Before& a, const Before& b) {
    return a.read_at_once == b.read_at_once && a.watches_port == b.watches_port &&
           a.wait_ms == b.wait_ms;
}

std::ostream& operator<<(std::ostream& os, const Before& b) {
    return os << "{read at once " << b.read_at_once << ", watches port " << b.watches_port
              << ", wait " << b.wait_ms << " ms}";
}

struct GatherCase {
    const char* name;
    std::vector<std::size_t> reads; // bytes each read took, 1 ms apart
    Before next;
};

class ReadGatherAfter : public ::testing::TestWithParam<GatherCase> {};

TEST_P(ReadGatherAfter, readsTheWorkerWaitsAsTheRowSays) {
    ReadGather gather(8ms);
    // Starts at the clock's epoch; only differences between times matter here.
    Clock::time_point t{};
    for (std::size_t count : GetParam().reads) {
        t += 1ms;
        gather.read(count, t);
    }
    // The question comes 1 ms after the last read, which is why an 8 ms gather shows 7 ms left in
    // the rows below.
    t += 1ms;
    // The -1 is the caller's own idle time-out, so it comes back whenever the gather sets no limit
    // of its own.
    const Before got{gather.read_due(t), gather.watch_port(), gather.wait_ms(t, -1)};
    EXPECT_EQ(got, GetParam().next);
}

constexpr std::size_t kBig = ReadGather::kBigRead;

// A small read starts a gather and the port is ignored until it ends. A big read means more is
// probably waiting, so the next read is due at once. The first small read after a big one ends the
// backlog and starts no gather, even with an empty read in between; only the next small one does,
// as {4096, 5, 5} shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadGatherAfter,
    ::testing::Values(
        GatherCase{"noReadYetWaitsOnThePort", {}, {false, true, -1}},
        GatherCase{"aSmallReadGathersForTheRestOfTheGatherTime", {10}, {false, false, 7}},
        GatherCase{"aSingleByteGathersToo", {1}, {false, false, 7}},
        GatherCase{"anEmptyReadWaitsOnThePort", {10, 0}, {false, true, -1}},
        GatherCase{"aBigReadReadsAgainAtOnce", {kBig}, {true, true, 0}},
        GatherCase{"aFullChunkReadsAgainAtOnce", {4096}, {true, true, 0}},
        GatherCase{"theSmallReadEndingABacklogWaitsOnThePort", {4096, 200}, {false, true, -1}},
        GatherCase{"anEmptyReadAfterABacklogWaitsOnThePort", {4096, 0}, {false, true, -1}},
        GatherCase{"aBacklogsEndStillWaitsOnThePortAfterAnEmptyRead", {4096, 0, 5}, {false, true, -1}},
        GatherCase{"smallReadsAfterABacklogsEndGatherAgain", {4096, 5, 5}, {false, false, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads while lines stream: at each ms given, a read of 40 bytes that ends a
// line or not. The gather is 8 ms, 16 ms while lines stream, the stream gap
// 50 ms.
struct StreamRead {
    int at_ms;
    bool ends_line;
};

struct StreamCase {
    const char* name;
    std::vector<StreamRead> reads;
    int gather_ms; // of the gather the last read starts
};

class ReadGatherWhileLinesStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReadGatherWhileLinesStream, gathersAsLongAsTheRowSays) {
    ReadGather gather(8ms, 16ms, 50ms);
    Clock::time_point t{};
    for (const StreamRead& r : GetParam().reads) {
        t = Clock::time_point{} + std::chrono::milliseconds(r.at_ms);
        // The line is reported before the read that ended it, so that read already counts as part
        // of a stream and picks the longer gather.
        if (r.ends_line)
            gather.line(t);
        gather.read(40, t);
    }
    EXPECT_FALSE(gather.watch_port());
    // Asked at the very time of the last read, so the full gather is still left.
    EXPECT_EQ(gather.wait_ms(t, -1), GetParam().gather_ms);
}

// The longer gather is used only if it would end less than 50 ms after the last line. A piece at
// 33 ms ends at 49 and gets 16 ms; one at 34 ends at 50 and gets 8. After the pause, the piece at
// 100 is too late for the line at 0, but the line at 108 starts a stream again.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadGatherWhileLinesStream,
    ::testing::Values(
        StreamCase{"noLineYetGathersAsUsual", {{0, false}}, 8},
        StreamCase{"aReadEndingALineGathersLonger", {{0, true}}, 16},
        StreamCase{"readsOfAStreamGatherLonger", {{0, true}, {16, true}, {32, true}}, 16},
        StreamCase{"aPieceSoonAfterALineGathersLonger", {{0, true}, {33, false}}, 16},
        // 34 + 16 = 50: a line this gather held could be one a stream gap
        // after the last.
        StreamCase{"aGatherThatWouldReachTheStreamGapIsOrdinary", {{0, true}, {34, false}}, 8},
        StreamCase{"theFirstPieceAfterAPauseGathersAsUsual", {{0, true}, {100, false}}, 8},
        StreamCase{"aLineAfterAPauseStartsTheStreamGatherOnlyOnceRead",
                   {{0, true}, {100, false}, {108, true}}, 16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadGather, aStreamGatherNoLongerThanTheGatherChangesNothing) {
    ReadGather gather(8ms, 8ms, 50ms);
    gather.line(Clock::time_point{});
    gather.read(40, Clock::time_point{});
    EXPECT_EQ(gather.wait_ms(Clock::time_point{}, -1), 8);
}

// Even straight after a line, 0 + 50 is not below the 50 ms gap, so the ordinary 8 ms apply.
TEST(ReadGather, aStreamGatherReachingTheStreamGapIsNeverUsed) {
    ReadGather gather(8ms, 50ms, 50ms);
    gather.line(Clock::time_point{});
    gather.read(40, Clock::time_point{});
    EXPECT_EQ(gather.wait_ms(Clock::time_point{}, -1), 8);
}

// A zero gather turns gathering off altogether; the 16 ms stream gather must not bring it back.
TEST(ReadGather, gatheringOffStaysOffWhileLinesStream) {
    ReadGather gather(Clock::duration::zero(), 16ms, 50ms);
    gather.line(Clock::time_point{});
    gather.read(40, Clock::time_point{});
    EXPECT_TRUE(gather.watch_port());
    EXPECT_EQ(gather.wait_ms(Clock::time_point{}, -1), -1);
}

TEST(ReadGather, theGatherEndsOnTimeAndTheReadIsThenDue) {
    ReadGather gather(8ms);
    const Clock::time_point t{};
    gather.read(10, t);
    EXPECT_FALSE(gather.read_due(t + 7999us));
    // Only 1 µs is left here. Rounding down would give a zero wait and make the caller spin until
    // the read is due.
    EXPECT_EQ(gather.wait_ms(t + 7999us, -1), 1) << "rounded up, never early";
    EXPECT_TRUE(gather.read_due(t + 8ms));
    // A gather already 1 ms overdue gives 0 and not a negative number, which poll() would take as
    // waiting without limit.
    EXPECT_EQ(gather.wait_ms(t + 9ms, -1), 0);
}

TEST(ReadGather, aWorkerWithoutWakeUpDescriptorStillLooksEveryIdleTime) {
    ReadGather gather(50ms);
    gather.read(10, Clock::time_point{});
    // The shorter of the two waits wins: 50 ms of gathering are left, but the caller wants to look
    // around every 20 ms.
    EXPECT_EQ(gather.wait_ms(Clock::time_point{}, 20), 20);
}

TEST(ReadGather, zeroGatherTimeReadsEveryPieceAsItComes) {
    ReadGather gather(Clock::duration::zero());
    gather.read(10, Clock::time_point{});
    // With no gather running there is no end to reach, so the read isn't due by time; it waits for
    // the port to wake it.
    EXPECT_FALSE(gather.read_due(Clock::time_point{}));
    EXPECT_TRUE(gather.watch_port());
    EXPECT_EQ(gather.wait_ms(Clock::time_point{}, -1), -1);
}

} // namespace
} // namespace tarvex
