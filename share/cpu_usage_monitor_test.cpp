#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/event.h"
#include "platform/timer.h"
#include "share/cpu_usage_monitor_internal.h"
#include "testsupport/fake_load_monitor.h"

namespace {

using vantrel::testing::MakeTestPlatform;
using vantrel::testing::ManualTimers;
using vantrel::testing::ScriptedLoad;

class RecordingCpuSink final : public ICpuUsageSink {
public:
    void OnCpuUsage(std::uint32_t load) override { reports.push_back(load); }
    std::vector<std::uint32_t> reports;
};

class CpuUsageMonitorTest : public ::testing::Test {
protected:
    RecordingCpuSink sink;
    ManualTimers timers;
    ScriptedLoad load;
};

TEST_F(CpuUsageMonitorTest, AveragesTheLastFiveSamplesAndReportsOnlyOutsideTheBand) {
    CCpuUsageMonitor monitor(&sink, 5, 20, 80, MakeTestPlatform(timers, load));
    EXPECT_EQ(timers.starts, 1);
    EXPECT_EQ(timers.lastPeriodMs, 1000u);
    EXPECT_TRUE(monitor.IsTimerRunning());

    // The first reading has nothing to compare with and gives 0.
    load.Push({999, 90, 90, 90, 90});
    for (int i = 0; i < 5; ++i) timers.Tick();
    EXPECT_EQ(monitor.AverageLoad(), 72u);  // (0 + 4 * 90) / 5
    EXPECT_TRUE(sink.reports.empty());

    load.Push({90});
    timers.Tick();
    EXPECT_EQ(sink.reports, std::vector<std::uint32_t>{90});
    load.Push({90});
    timers.Tick();
    EXPECT_EQ(sink.reports, (std::vector<std::uint32_t>{90, 90}));  // every tick while busy
}

TEST_F(CpuUsageMonitorTest, BandEdges) {
    const struct {
        int load;
        bool reported;
    } cases[] = {{80, true}, {79, false}, {20, false}, {19, true}, {0, true}, {100, true}};
    for (const auto& c : cases) {
        RecordingCpuSink caseSink;
        ManualTimers caseTimers;
        ScriptedLoad caseLoad;
        CCpuUsageMonitor monitor(&caseSink, 5, 20, 80, MakeTestPlatform(caseTimers, caseLoad));
        // A first reading, then enough ticks that all five samples are `load`.
        caseLoad.Push({0, c.load, c.load, c.load, c.load, c.load});
        for (int i = 0; i < 5; ++i) caseTimers.Tick();
        const std::size_t before = caseSink.reports.size();
        caseTimers.Tick();
        EXPECT_EQ(monitor.AverageLoad(), static_cast<std::uint32_t>(c.load)) << c.load;
        EXPECT_EQ(caseSink.reports.size() - before, c.reported ? 1u : 0u) << c.load;
    }
}

TEST_F(CpuUsageMonitorTest, WithoutAReadingEverySampleIs50AndNothingIsReported) {
    // No query at all, and a query that always fails.
    CpuUsageMonitorPlatform noQuery = MakeTestPlatform(timers, load);
    noQuery.queryTimes = nullptr;
    CCpuUsageMonitor monitor(&sink, 5, 20, 80, noQuery);
    EXPECT_EQ(monitor.SampleLoad(), 50u);
    for (int i = 0; i < 10; ++i) timers.Tick();
    EXPECT_EQ(monitor.AverageLoad(), 50u);
    EXPECT_TRUE(sink.reports.empty());

    RecordingCpuSink failingSink;
    ManualTimers failingTimers;
    ScriptedLoad failing;
    failing.Push({-1});
    CCpuUsageMonitor failingMonitor(&failingSink, 5, 20, 80,
                                    MakeTestPlatform(failingTimers, failing));
    for (int i = 0; i < 10; ++i) failingTimers.Tick();
    EXPECT_EQ(failingMonitor.AverageLoad(), 50u);
    EXPECT_TRUE(failingSink.reports.empty());
}

// A query that gives the listed readings in turn (nullopt: a failed reading).
CpuUsageMonitorPlatform Readings(ManualTimers& timers, ScriptedLoad& load,
                                 std::vector<std::optional<vantrel::platform::CpuTimes>> readings,
                                 std::uint32_t processors) {
    auto platform = MakeTestPlatform(timers, load);
    auto next = std::make_shared<std::size_t>(0);
    platform.queryTimes = [readings, next](vantrel::platform::CpuTimes* out) {
        const auto& reading = readings.at((*next)++);
        if (!reading) return false;
        *out = *reading;
        return true;
    };
    platform.queryProcessorCount = [processors] { return processors; };
    return platform;
}

TEST_F(CpuUsageMonitorTest, AFailedReadingLeavesThePreviousOneSoTheNextSpansTheGap) {
    // idle 600 over 2000 units after the failure: 100 - 30 + 0.5.
    CCpuUsageMonitor monitor(
        &sink, 5, 20, 80,
        Readings(timers, load, {{{1000, 1000}}, std::nullopt, {{1600, 3000}}}, 1));
    EXPECT_EQ(monitor.SampleLoad(), 0u);
    EXPECT_EQ(monitor.SampleLoad(), 50u);
    EXPECT_EQ(monitor.SampleLoad(), 70u);
}

TEST_F(CpuUsageMonitorTest, ReadingsThatMakeNoSenseGiveLoadsFrom0To100) {
    // Accounting glitches must not wrap into huge samples that spoil the sum,
    // nor a clock that did not move divide by zero.
    CCpuUsageMonitor monitor(&sink, 5, 20, 80,
                             Readings(timers, load,
                                      {{{1000, 1000}},
                                       {{3000, 2000}},   // more idle than time: -99.5
                                       {{2500, 3000}},   // idle went back: 150.5
                                       {{2700, 4000}},   // 80.5
                                       {{2800, 4000}}},  // same instant: the last load stays
                                      1));
    const std::uint32_t expected[] = {0, 0, 100, 80, 80};
    for (const std::uint32_t want : expected) EXPECT_EQ(monitor.SampleLoad(), want);
}

TEST_F(CpuUsageMonitorTest, IdleShareIsDividedByTheProcessorCountAndZeroCountsAsOne) {
    // 200 idle units over 1000: 20 percent idle on one processor.
    const struct {
        std::uint32_t processors;
        std::uint32_t load;
    } cases[] = {{1, 80}, {0, 80}, {2, 90}, {4, 95}};
    for (const auto& c : cases) {
        ManualTimers caseTimers;
        CCpuUsageMonitor monitor(
            &sink, 5, 20, 80,
            Readings(caseTimers, load, {{{1000, 1000}}, {{1200, 2000}}}, c.processors));
        EXPECT_EQ(monitor.GetProcessors(), c.processors);
        EXPECT_EQ(monitor.SampleLoad(), 0u);
        EXPECT_EQ(monitor.SampleLoad(), c.load) << c.processors << " processors";
    }
}

TEST_F(CpuUsageMonitorTest, ConstructionFallsBackToDefaultsForBadArguments) {
    const struct {
        std::uint32_t window, low, high;
        std::uint32_t wantWindow, wantLow, wantHigh;
    } cases[] = {
        {0, 90, 10, 5, 20, 80},                          // low above high, window 0
        {3, 0, 50, 3, 20, 80},                           // a zero threshold
        {3, 10, 0, 3, 20, 80},  {7, 30, 30, 7, 30, 30},  // equal thresholds are accepted
        {2, 10, 60, 2, 10, 60},
    };
    for (const auto& c : cases) {
        ManualTimers caseTimers;
        CCpuUsageMonitor monitor(&sink, c.window, c.low, c.high,
                                 MakeTestPlatform(caseTimers, load));
        EXPECT_EQ(monitor.GetWindow(), c.wantWindow);
        EXPECT_EQ(monitor.GetLowThreshold(), c.wantLow);
        EXPECT_EQ(monitor.GetHighThreshold(), c.wantHigh);
        EXPECT_EQ(caseTimers.starts, 1);
    }
}

TEST_F(CpuUsageMonitorTest, NullSinkRunsNoTimerAndIgnoresTheArguments) {
    CCpuUsageMonitor monitor(nullptr, 9, 40, 50, MakeTestPlatform(timers, load));
    EXPECT_EQ(timers.starts, 0);
    EXPECT_FALSE(monitor.IsTimerRunning());
    EXPECT_EQ(monitor.GetWindow(), 5u);
    EXPECT_EQ(monitor.GetLowThreshold(), 20u);
    EXPECT_EQ(monitor.GetHighThreshold(), 80u);
}

TEST_F(CpuUsageMonitorTest, SetThresholdsStartAndStop) {
    CCpuUsageMonitor monitor(nullptr, 0, 0, 0, MakeTestPlatform(timers, load));
    EXPECT_EQ(monitor.SetThresholds(0, 10), 0);
    EXPECT_EQ(monitor.SetThresholds(10, 0), 0);
    EXPECT_EQ(monitor.SetThresholds(60, 50), 0);
    EXPECT_EQ(monitor.GetLowThreshold(), 20u);
    EXPECT_EQ(monitor.SetThresholds(50, 50), 1);
    EXPECT_EQ(monitor.GetHighThreshold(), 50u);

    EXPECT_EQ(monitor.Stop(), 0);  // nothing runs
    EXPECT_EQ(monitor.Start(nullptr, 5), 0);
    EXPECT_EQ(monitor.Start(&sink, 0), 0);
    EXPECT_EQ(timers.starts, 0);

    EXPECT_EQ(monitor.Start(&sink, 1), 1);
    load.Push({0, 10});
    timers.Tick();
    timers.Tick();
    EXPECT_EQ(sink.reports, (std::vector<std::uint32_t>{0, 10}));

    // Starting again stops the running timer first; Stop drops the samples.
    EXPECT_EQ(monitor.Start(&sink, 3), 1);
    EXPECT_EQ(timers.kills, 1);
    EXPECT_EQ(monitor.AverageLoad(), 0u);
    EXPECT_EQ(monitor.Stop(), 1);
    EXPECT_FALSE(monitor.IsTimerRunning());
    EXPECT_FALSE(timers.Running());
    EXPECT_EQ(monitor.Stop(), 0);
}

// A pause stops the timer but keeps the samples and the sink: after Resume
// the average goes on from them. Stop ends a pause and drops them.
TEST_F(CpuUsageMonitorTest, PauseKeepsTheSamplesForResume) {
    CCpuUsageMonitor monitor(&sink, 3, 20, 80, MakeTestPlatform(timers, load));
    EXPECT_EQ(monitor.Resume(), 0);  // not paused
    load.Push({0, 90, 90});
    for (int i = 0; i < 3; ++i) timers.Tick();
    EXPECT_EQ(monitor.AverageLoad(), 60u);
    EXPECT_EQ(monitor.Pause(), 1);
    EXPECT_TRUE(monitor.IsPaused());
    EXPECT_FALSE(monitor.IsTimerRunning());
    EXPECT_FALSE(timers.Running());
    EXPECT_EQ(monitor.Pause(), 0);
    EXPECT_EQ(monitor.Resume(), 1);
    EXPECT_FALSE(monitor.IsPaused());
    EXPECT_EQ(timers.starts, 2);
    load.Push({90});
    timers.Tick();
    EXPECT_EQ(monitor.AverageLoad(), 90u);  // (90 + 90 + 90) / 3
    EXPECT_EQ(sink.reports, std::vector<std::uint32_t>{90});

    EXPECT_EQ(monitor.Pause(), 1);
    EXPECT_EQ(monitor.Stop(), 1);
    EXPECT_FALSE(monitor.IsPaused());
    EXPECT_EQ(monitor.AverageLoad(), 0u);
    EXPECT_EQ(monitor.Resume(), 0);
    EXPECT_FALSE(timers.Running());
}

TEST_F(CpuUsageMonitorTest, TimerThatCannotBeMadeReportsNothing) {
    timers.failStart = true;
    CCpuUsageMonitor monitor(&sink, 5, 20, 80, MakeTestPlatform(timers, load));
    EXPECT_EQ(timers.starts, 1);
    EXPECT_FALSE(monitor.IsTimerRunning());
    EXPECT_EQ(monitor.Start(&sink, 5), 0);
}

TEST(CpuUsageMonitorRealTimerTest, StopWaitsForTheTickAndNoTickFollows) {
    // The platform's own timer and load query, the timer at a period of 20 ms
    // in place of the monitor's second; with a one-sample window and a band
    // that takes every average the sink hears at every tick.
    constexpr std::uint32_t kPeriodMs = 20;
    CpuUsageMonitorPlatform platform = CpuUsageMonitorPlatform::Default();
    ASSERT_TRUE(platform.startTimer);
    // The platform's timer starts at the monitor's period.
    EXPECT_NE(platform.startTimer(1000, [] {}), nullptr);
    platform.startTimer = [](std::uint32_t, std::function<void()> tick) {
        return vantrel::platform::StartPeriodicTimer(kPeriodMs, std::move(tick));
    };
    struct CountingSink final : ICpuUsageSink {
        std::atomic<int> calls{0};
        std::unique_ptr<vantrel::platform::Event> reported =
            vantrel::platform::CreateEvent(vantrel::platform::Event::Mode::kManualReset, false);
        void OnCpuUsage(std::uint32_t) override {
            ++calls;
            reported->Set();
        }
    } counting;
    ASSERT_NE(counting.reported, nullptr);
    CCpuUsageMonitor monitor(&counting, 1, 100, 100, platform);
    // low 100, high 100: below 100 is reported; so is 100.
    ASSERT_TRUE(counting.reported->Wait(10000));
    EXPECT_GE(counting.calls, 1);
    EXPECT_EQ(monitor.Stop(), 1);
    const int afterStop = counting.calls;
    // A timer of the monitor's period started after Stop ticks no earlier than
    // the stopped timer's next tick was due: by then a tick that Stop failed to
    // prevent would have reached the sink.
    const auto witnessed =
        vantrel::platform::CreateEvent(vantrel::platform::Event::Mode::kManualReset, false);
    ASSERT_NE(witnessed, nullptr);
    auto witness = vantrel::platform::StartPeriodicTimer(kPeriodMs, [&] { witnessed->Set(); });
    ASSERT_NE(witness, nullptr);
    EXPECT_TRUE(witnessed->Wait(10000));
    witness->Kill();
    EXPECT_EQ(counting.calls, afterStop);
}

}  // namespace
