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
    Clock::time_point t{};
    for (std::size_t count : GetParam().reads) {
        t += 1ms;
        gather.read(count, t);
    }
    t += 1ms;
    const Before got{gather.read_due(t), gather.watch_port(), gather.wait_ms(t, -1)};
    EXPECT_EQ(got, GetParam().next);
}

constexpr std::size_t kBig = ReadGather::kBigRead;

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

TEST(ReadGather, theGatherEndsOnTimeAndTheReadIsThenDue) {
    ReadGather gather(8ms);
    const Clock::time_point t{};
    gather.read(10, t);
    EXPECT_FALSE(gather.read_due(t + 7999us));
    EXPECT_EQ(gather.wait_ms(t + 7999us, -1), 1) << "rounded up, never early";
    EXPECT_TRUE(gather.read_due(t + 8ms));
    EXPECT_EQ(gather.wait_ms(t + 9ms, -1), 0);
}

TEST(ReadGather, aWorkerWithoutWakeUpDescriptorStillLooksEveryIdleTime) {
    ReadGather gather(50ms);
    gather.read(10, Clock::time_point{});
    EXPECT_EQ(gather.wait_ms(Clock::time_point{}, 20), 20);
}

TEST(ReadGather, zeroGatherTimeReadsEveryPieceAsItComes) {
    ReadGather gather(Clock::duration::zero());
    gather.read(10, Clock::time_point{});
    EXPECT_FALSE(gather.read_due(Clock::time_point{}));
    EXPECT_TRUE(gather.watch_port());
    EXPECT_EQ(gather.wait_ms(Clock::time_point{}, -1), -1);
}

} // namespace
} // namespace tarvex
