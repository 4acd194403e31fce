#include "run/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kelvard {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock the test moves by hand, and a window that records when it was served.
TimePoint g_now;

TimePoint manualClock() {
    return g_now;
}

struct Painted {
    std::u16string status;
    std::int32_t percent;
    bool operator==(const Painted&) const = default;
};

struct Record {
    std::vector<TimePoint> drains;
    std::vector<Painted> paints;
    std::string calls; // 'd' for a drain, 'p' for a paint, in the order they came
    std::chrono::microseconds paintTakes{0};
} g_record;

const StatusWindow kRecordingWindow = {
    [] {
        g_record.drains.push_back(g_now);
        g_record.calls += 'd';
    },
    [] {
        g_record.paints.push_back({statusModel().status, statusModel().percent});
        g_record.calls += 'p';
        g_now += g_record.paintTakes;
    },
};

class StatusModelTest : public testing::Test {
  protected:
    void SetUp() override {
        g_now = TimePoint{} + 1h;
        g_record = {};
        resetStatusModel();
        setStatusClock(&manualClock);
        setStatusWindow(&kRecordingWindow);
    }
    void TearDown() override { resetStatusModel(); }
};

bool atStart(const StatusModel& model) {
    return model.status == u"Starting\u2026" && model.detail.empty() && model.percent == 0 &&
           model.window == nullptr;
}

// The picture a window shows before the run has set anything. Other tests change the model,
// so it is looked at in a fresh process: the threadsafe style starts the program again and
// runs this test alone.
TEST(StatusModelStart, AFreshProcessStartsAtStartingAndZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(atStart(statusModel()) ? 0 : 1), testing::ExitedWithCode(0), "");
}

// What the next test starts from: the model of a fresh process, paced by the steady clock.
TEST_F(StatusModelTest, ResetGoesBackToTheStart) {
    setStatus(u"Could not download a");
    setDetail(u"a");
    setProgress(42);
    resetStatusModel();
    EXPECT_TRUE(atStart(statusModel()));
    // The manual clock is gone: with a window again, a frame passes although g_now stands still.
    setStatusWindow(&kRecordingWindow);
    pumpMessages(); // a window just installed is served at once
    const std::size_t drains = g_record.drains.size();
    std::this_thread::sleep_for(kStatusFrame + 5ms);
    pumpMessages();
    EXPECT_EQ(g_record.drains.size(), drains + 1);
}

TEST_F(StatusModelTest, SetProgressClamps) {
    const struct {
        std::int32_t in, out;
    } cases[] = {{-7, 0}, {0, 0}, {42, 42}, {100, 100}, {250, 100}};
    for (const auto& c : cases) {
        setProgress(c.in);
        EXPECT_EQ(statusModel().percent, c.out) << c.in;
    }
}

// The first change after a quiet frame is on screen before its setter returns.
TEST_F(StatusModelTest, ChangeAfterAQuietFrameIsPaintedAtOnce) {
    setStatus(u"Checking a");
    EXPECT_EQ(g_record.paints, (std::vector<Painted>{{u"Checking a", 0}}));
    EXPECT_EQ(g_record.drains.size(), 1u);
    g_now += 20ms;
    setProgress(10);
    EXPECT_EQ(g_record.paints.back(), (Painted{u"Checking a", 10}));
}

// However many setters run within one frame, the window is painted once for them, with the
// latest state, as soon as the frame has passed.
TEST_F(StatusModelTest, ManySettersInOneFrameGiveOnePaintOfTheLatestState) {
    setStatus(u"first");
    for (int i = 1; i <= 1000; ++i) {
        setStatus(u"entry " + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)));
        setProgress(i / 10);
        pumpMessages();
        g_now += 10us;
    }
    EXPECT_EQ(g_record.paints.size(), 1u); // "first", at once
    g_now += 6ms;                          // 16 ms after the first paint
    pumpMessages();
    EXPECT_EQ(g_record.paints, (std::vector<Painted>{{u"first", 0}, {u"entry m", 100}}));
    EXPECT_EQ(g_record.drains.size(), 2u);
}

// A state that stands for a frame while the run works on (hashing, receiving) is painted by
// the run's pump points.
TEST_F(StatusModelTest, StateHeldForAFrameIsPainted) {
    setStatus(u"Checking a");
    setStatus(u"Checking b"); // within the frame: not yet
    for (int block = 0; block < 40; ++block) {
        g_now += 1ms;
        pumpMessages();
    }
    EXPECT_EQ(g_record.paints, (std::vector<Painted>{{u"Checking a", 0}, {u"Checking b", 0}}));
}

// The events are drained at least once a frame while the run calls in, so a close (which the
// drain meets) ends the process within a frame; between frames only the clock is read.
TEST_F(StatusModelTest, EventsAreDrainedOnceAFrame) {
    const TimePoint start = g_now;
    for (int i = 0; i < 2000; ++i) {
        g_now += 50us;
        setProgress(i % 100);
    }
    ASSERT_GE(g_record.drains.size(), 6u);
    EXPECT_LE(g_record.drains.size(), 8u); // 100 ms
    EXPECT_EQ(g_record.drains.front(), start + 50us);
    for (std::size_t i = 1; i < g_record.drains.size(); ++i)
        EXPECT_LE(g_record.drains[i] - g_record.drains[i - 1], kStatusFrame + 50us);
}

// A paint slower than a frame (a slow display) does not take the run's time: the next frame
// is counted from the end of the paint.
TEST_F(StatusModelTest, SlowPaintsLeaveTheRunAFrame) {
    g_record.paintTakes = 30ms;
    setStatus(u"a");
    setStatus(u"b");
    g_now += 15ms;
    setStatus(u"c");
    EXPECT_EQ(g_record.paints, (std::vector<Painted>{{u"a", 0}}));
    g_now += 1ms;
    pumpMessages();
    EXPECT_EQ(g_record.paints, (std::vector<Painted>{{u"a", 0}, {u"c", 0}}));
}

// Before the thread blocks, the picture is brought up to date whatever the frame, and the
// events are drained once more after the paint: a close made on seeing it is met before the
// thread moves on.
TEST_F(StatusModelTest, ShowNowPaintsThePendingChangeThenDrains) {
    setStatus(u"Checking a");
    setStatus(u"Could not download a");
    g_record.calls.clear();
    showStatusNow();
    EXPECT_EQ(g_record.paints.back(), (Painted{u"Could not download a", 0}));
    EXPECT_EQ(g_record.calls, "dpd");
    g_record.calls.clear();
    showStatusNow(); // nothing changed: drained, not painted
    EXPECT_EQ(g_record.calls, "dd");
}

TEST_F(StatusModelTest, UnchangedValuesPaintNothing) {
    setStatus(u"same");
    setProgress(10);
    showStatusNow();
    const std::vector<Painted> painted = g_record.paints;
    EXPECT_EQ(painted.back(), (Painted{u"same", 10}));
    g_now += 1s;
    setStatus(u"same");
    setProgress(10);
    g_now += 1s;
    pumpMessages();
    EXPECT_EQ(g_record.paints, painted);
    EXPECT_EQ(g_record.drains.size(), 5u); // still drained once a frame (twice by showStatusNow)
}

TEST_F(StatusModelTest, WithoutAWindowSettersOnlyStore) {
    setStatusWindow(nullptr);
    setStatus(u"x");
    setProgress(55);
    pumpMessages();
    showStatusNow();
    EXPECT_EQ(statusModel().percent, 55);
    EXPECT_TRUE(g_record.drains.empty());
    EXPECT_TRUE(g_record.paints.empty());
}

TEST_F(StatusModelTest, HttpProgressMovesWithinTheShare) {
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
        EXPECT_EQ(statusModel().percent, c.percent)
            << c.base << '+' << c.span << ' ' << c.received << '/' << c.total;
    }
}

// Each download's callback carries its own share, so two never mix.
TEST_F(StatusModelTest, ProgressCallbackCarriesItsShare) {
    const ProgressCallback first = progressWithin({10, 40});
    const ProgressCallback second = progressWithin({50, 40});
    second(1, 2);
    EXPECT_EQ(statusModel().percent, 70);
    first(1, 2);
    EXPECT_EQ(statusModel().percent, 30);
}

TEST_F(StatusModelTest, UnknownTotalLeavesTheBarAlone) {
    setProgress(37);
    g_now += 1s;
    const std::size_t drains = g_record.drains.size();
    onHttpProgress({10, 80}, 500, 0);
    EXPECT_EQ(statusModel().percent, 37);
    EXPECT_EQ(g_record.drains.size(), drains); // not even a pump point
}

TEST_F(StatusModelTest, HugeCountsWrapLikeThe64BitFormula) {
    // span * received is taken modulo 2^64 before the division, as the formula says.
    const std::uint64_t total = std::uint64_t{1} << 62;
    onHttpProgress({10, 80}, total, total); // 80 * 2^62 wraps to 0 modulo 2^64
    EXPECT_EQ(statusModel().percent, 10);
}

} // namespace
} // namespace kelvard
