// Rates of a tally session from the reads' own stamps, driven by a fake
// clock: a burst, a steady stream, a tag going quiet, a clear in the middle,
// a clock set backwards, and no reads at all.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "record/tag_rates.h"
#include "record/tag_tally.h"

using namespace tarvex::record;

namespace {

constexpr int64_t kT0 = 1'765'000'000'000; // an arbitrary wall-clock start (ms)
constexpr std::size_t kClear = SIZE_MAX;

// A read of `row` at kT0 + `at`, or a clear (row kClear).
struct Step {
    std::size_t row;
    int64_t at;
};

struct TagWanted {
    std::size_t row;
    double reads_per_s;
    int64_t age_ms;
};

struct RateCase {
    std::string name;
    std::vector<Step> steps;
    int64_t now; // kT0 + now is when the rates are asked
    RateSnapshot want;
    std::vector<TagWanted> tags;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Step> burst() {
    std::vector<Step> s;
    for (std::size_t i = 0; i < 50; ++i)
        s.push_back({i % 5, 0});
    return s;
}

std::vector<Step> steady() {
    std::vector<Step> s;
    for (int64_t at = 0; at < 30'000; at += 50)
        s.push_back({0, at});
    return s;
}

std::vector<Step> one_goes_quiet() {
    std::vector<Step> s;
    for (int64_t at = 0; at < 5000; at += 100)
        s.push_back({static_cast<std::size_t>(at / 100 % 2), at});
    for (int64_t at = 5000; at <= 20'000; at += 100)
        s.push_back({1, at});
    return s;
}

std::vector<Step> cleared_midway() {
    std::vector<Step> s;
    for (int64_t at = 0; at < 5000; at += 100)
        s.push_back({static_cast<std::size_t>(at / 100 % 2), at});
    s.push_back({kClear, 6000});
    s.push_back({0, 8000});
    s.push_back({0, 8500});
    return s;
}

// The clock is set back 5 s between the second and third read.
const std::vector<Step> kStepBack = {{0, 10'000}, {1, 10'100}, {0, 5000}, {0, 5100}};

class TagRatesTest : public testing::TestWithParam<RateCase> {};

TEST_P(TagRatesTest, ratesAndAgesComeFromTheReadsOwnStamps) {
    const RateCase& c = GetParam();
    TagTally tally; // the rates as the tally keeps them: rows in the order first seen
    for (const Step& step : c.steps) {
        if (step.row == kClear) {
            tally.clear();
            continue;
        }
        const std::string uid = "tag " + std::to_string(step.row);
        ASSERT_EQ(tally.add(uid, kT0 + step.at), step.row) << "rows come in order";
    }
    const TagRates& rates = tally.rates();
    const RateSnapshot got = rates.snapshot(kT0 + c.now);
    EXPECT_EQ(got.reads, c.want.reads);
    EXPECT_EQ(got.distinct, c.want.distinct);
    EXPECT_NEAR(got.reads_per_s_1s, c.want.reads_per_s_1s, 0.01);
    EXPECT_NEAR(got.reads_per_s_10s, c.want.reads_per_s_10s, 0.01);
    EXPECT_NEAR(got.new_tags_per_s_1s, c.want.new_tags_per_s_1s, 0.01);
    EXPECT_NEAR(got.new_tags_per_s_10s, c.want.new_tags_per_s_10s, 0.01);
    EXPECT_EQ(got.elapsed_ms, c.want.elapsed_ms);
    for (const TagWanted& tag : c.tags) {
        EXPECT_NEAR(rates.tag_reads_per_s(tag.row, kT0 + c.now), tag.reads_per_s, 0.15)
            << "row " << tag.row;
        EXPECT_EQ(rates.tag_age_ms(tag.row, kT0 + c.now), tag.age_ms) << "row " << tag.row;
    }
    // Whenever it is asked, even before the last read: never negative,
    // never a division by zero.
    for (const int64_t when : {int64_t{0}, kT0 - 1, kT0 + c.now - 60'000, kT0 + c.now}) {
        const RateSnapshot s = rates.snapshot(when);
        for (const double r :
             {s.reads_per_s_1s, s.reads_per_s_10s, s.new_tags_per_s_1s, s.new_tags_per_s_10s}) {
            EXPECT_TRUE(std::isfinite(r)) << when;
            EXPECT_GE(r, 0) << when;
        }
        EXPECT_GE(s.elapsed_ms, 0) << when;
        for (std::size_t row = 0; row < rates.distinct(); ++row) {
            EXPECT_GE(rates.tag_age_ms(row, when), 0) << when;
            EXPECT_TRUE(std::isfinite(rates.tag_reads_per_s(row, when))) << when;
            EXPECT_GE(rates.tag_reads_per_s(row, when), 0) << when;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TagRatesTest,
                         testing::Values(
                             // 50 reads of 5 tags at one instant, half a second on: the rates
                             // over the half second there has been.
                             RateCase{"aBurstIsRatedOverTheTimeSinceTheSessionBegan",
                                      burst(),
                                      500,
                                      {50, 5, 100, 100, 10, 10, 500},
                                      {{0, 10, 500}, {4, 10, 500}}},
                             // Three seconds on, the last second held none of it.
                             RateCase{"aBurstLeavesTheLastSecondButNotTheLastTen",
                                      burst(),
                                      3000,
                                      {50, 5, 0, 50.0 / 3, 0, 5.0 / 3, 3000},
                                      {{0, 10.0 / 3, 3000}}},
                             // 20 reads a second for 30 s, asked at the last read.
                             RateCase{"aSteadyStreamReadsAtItsPace",
                                      steady(),
                                      29'950,
                                      {600, 1, 20, 20, 0, 0, 29'950},
                                      {{0, 20, 0}}},
                             // Tag 0 stops at 4.8 s, tag 1 reads ten times a second up to 20 s.
                             RateCase{"aTagThatWentQuietHasNoRateAndItsAge",
                                      one_goes_quiet(),
                                      20'000,
                                      {201, 2, 10, 10, 0, 0, 20'000},
                                      {{0, 0, 15'200}, {1, 10, 0}}},
                             // Cleared at 6 s: the session starts again at the read at 8 s.
                             RateCase{"aClearEndsTheSessionAndTheNextReadBeginsOne",
                                      cleared_midway(),
                                      8900,
                                      {2, 1, 2 / 0.9, 2 / 0.9, 1 / 0.9, 1 / 0.9, 900},
                                      {{0, 2, 400}}},
                             // Cleared with nothing read since: nothing to rate.
                             RateCase{"aClearWithNoReadSinceRatesNothing",
                                      {{0, 0}, {0, 100}, {kClear, 200}},
                                      5000,
                                      {0, 0, 0, 0, 0, 0, 0},
                                      {}},
                             // 10.0 s, 10.1 s, then the clock set back to 5.0 s and 5.1 s: the
                             // step counts as no time; 0.3 s of session time at 5.2 s.
                             RateCase{"aClockSetBackwardsCountsAsNoTime",
                                      kStepBack,
                                      5200,
                                      {4, 2, 4 / 0.3, 4 / 0.3, 2 / 0.3, 2 / 0.3, 300},
                                      {{0, 3, 100}, {1, 1, 200}}},
                             // Asked at a time before the last read (the clock went back after it).
                             RateCase{"aQueryStampedBeforeTheLastReadIsAtTheLastRead",
                                      kStepBack,
                                      0,
                                      {4, 2, 4 / 0.2, 4 / 0.2, 2 / 0.2, 2 / 0.2, 200},
                                      {{0, 3, 0}, {1, 1, 100}}},
                             RateCase{"noReadsRateNothing", {}, 1000, {0, 0, 0, 0, 0, 0, 0}, {}}),
                         [](const testing::TestParamInfo<RateCase>& info) {
                             return info.param.name;
                         });

TEST(DecimalText, oneDecimalWithAPointAndNothingBelowZero) {
    EXPECT_EQ(decimal_text(0.24), "0.2");
    EXPECT_EQ(decimal_text(14), "14.0");
    EXPECT_EQ(decimal_text(2.96), "3.0");
    EXPECT_EQ(decimal_text(-1), "0.0");
    EXPECT_EQ(decimal_text(std::nan("")), "0.0");
}

} // namespace
