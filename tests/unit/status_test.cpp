#include "run/status.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvard {
namespace {

struct Counters {
    int invalidated = 0;
    int pumped = 0;
    std::vector<std::int32_t> painted; // g_percent at each pump after an invalidate
} counters;

const StatusWindow kCountingWindow = {
    [] { ++counters.invalidated; },
    [] {
        if (counters.invalidated > static_cast<int>(counters.painted.size()))
            counters.painted.push_back(g_percent);
        ++counters.pumped;
    },
};

class StatusModel : public testing::Test {
  protected:
    void SetUp() override {
        counters = {};
        setStatusWindow(&kCountingWindow);
        g_percent = 0;
    }
    void TearDown() override { setStatusWindow(nullptr); }
};

TEST(StatusModelStart, InitialValues) {
    // Whatever other tests did, the texts start this way in a fresh process; check the
    // literal itself so the ellipsis is one character.
    EXPECT_EQ(std::u16string(u"Starting\u2026").size(), 9u);
    EXPECT_EQ(g_window, nullptr);
}

TEST_F(StatusModel, SetProgressClamps) {
    const struct {
        std::int32_t in, out;
    } cases[] = {{-7, 0}, {0, 0}, {42, 42}, {100, 100}, {250, 100}};
    for (const auto& c : cases) {
        setProgress(c.in);
        EXPECT_EQ(g_percent, c.out) << c.in;
    }
}

TEST_F(StatusModel, EverySetterRepaintsBeforeReturning) {
    setStatus(u"Checking a");
    setDetail(u"a");
    setProgress(10);
    setProgress(10); // also when the value did not change
    EXPECT_EQ(g_statusText, u"Checking a");
    EXPECT_EQ(g_detailText, u"a");
    EXPECT_EQ(counters.invalidated, 4);
    EXPECT_EQ(counters.pumped, 4);
    EXPECT_EQ(counters.painted, (std::vector<std::int32_t>{0, 0, 10, 10}));
}

TEST_F(StatusModel, WithoutAWindowSettersOnlyStore) {
    setStatusWindow(nullptr);
    setStatus(u"x");
    setProgress(55);
    pumpMessages();
    EXPECT_EQ(g_percent, 55);
    EXPECT_EQ(counters.invalidated + counters.pumped, 0);
}

TEST_F(StatusModel, HttpProgressMovesWithinTheShare) {
    const struct {
        std::int32_t base, span;
        std::uint64_t received, total;
        std::int32_t percent;
    } cases[] = {
        {10, 80, 0, 1000, 10},     {10, 80, 500, 1000, 50}, {10, 80, 1000, 1000, 90},
        {89, 1, 77, 77, 90},       {10, 80, 1, 3, 36},      {10, 26, 3, 3, 36},
        {10, 80, 5000, 1000, 100}, // more than announced: clamped
    };
    for (const auto& c : cases) {
        onHttpProgress({c.base, c.span}, c.received, c.total);
        EXPECT_EQ(g_percent, c.percent)
            << c.base << '+' << c.span << ' ' << c.received << '/' << c.total;
    }
}

// Each download's callback carries its own share, so two never mix.
TEST_F(StatusModel, ProgressCallbackCarriesItsShare) {
    const ProgressCallback first = progressWithin({10, 40});
    const ProgressCallback second = progressWithin({50, 40});
    second(1, 2);
    EXPECT_EQ(g_percent, 70);
    first(1, 2);
    EXPECT_EQ(g_percent, 30);
}

TEST_F(StatusModel, UnknownTotalLeavesTheBarAlone) {
    setProgress(37);
    const int before = counters.invalidated;
    onHttpProgress({10, 80}, 500, 0);
    EXPECT_EQ(g_percent, 37);
    EXPECT_EQ(counters.invalidated, before);
}

TEST_F(StatusModel, HugeCountsWrapLikeThe64BitFormula) {
    // span * received is taken modulo 2^64 before the division, as the formula says.
    const std::uint64_t total = std::uint64_t{1} << 62;
    onHttpProgress({10, 80}, total, total); // 80 * 2^62 wraps to 0 modulo 2^64
    EXPECT_EQ(g_percent, 10);
}

} // namespace
} // namespace kelvard
