#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/thread.h"
#include "testsupport/fake_clock.h"

namespace vantrel::platform {
namespace {

using vantrel::testing::FakeClock;

TEST(SystemClockTest, ReadsTheTickCountAndHandsTheWholeTimeoutToTheWait) {
    Clock& clock = SystemClock();
    EXPECT_EQ(&clock, &SystemClock());
    const std::uint32_t before = GetTickCount();
    const std::uint32_t now = clock.NowMs();
    const std::uint32_t after = GetTickCount();
    EXPECT_LE(now - before, after - before);

    for (const std::uint32_t timeout : {0u, 7u, 1000u, kWaitInfinite}) {
        for (const bool woken : {false, true}) {
            std::vector<std::uint32_t> seen;
            EXPECT_EQ(clock.Wait(timeout,
                                 [&](std::uint32_t ms) {
                                     seen.push_back(ms);
                                     return woken;
                                 }),
                      woken);
            EXPECT_EQ(seen, std::vector<std::uint32_t>{timeout}) << timeout;
        }
    }
}

TEST(SystemClockTest, WaitOnConsumesTheEventsSignal) {
    const auto event = CreateEvent(Event::Mode::kAutoReset, true);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(SystemClock().WaitOn(*event, kWaitInfinite));
    EXPECT_FALSE(SystemClock().WaitOn(*event, 0));
    EXPECT_FALSE(SystemClock().WaitOn(*event, 5));
}

// A loop paced as the share thread is: one step every 100 ms of the clock's
// time, counted from the last step, woken by `wake` to stop.
struct PacedLoop {
    explicit PacedLoop(FakeClock& fake) : clock(fake) {}
    FakeClock& clock;
    std::unique_ptr<Event> wake = CreateEvent(Event::Mode::kAutoReset, false);
    std::atomic<bool> stop{false};
    std::atomic<int> steps{0};
    std::vector<std::uint32_t> stepTimes;  // loop thread until joined

    void Run() {
        std::uint32_t last = clock.NowMs();
        while (!stop) {
            const std::uint32_t elapsed = clock.NowMs() - last;
            if (elapsed < 100) {
                clock.WaitOn(*wake, 100 - elapsed);
                continue;
            }
            last += elapsed;
            stepTimes.push_back(last);
            ++steps;
        }
    }
};

TEST(FakeClockTest, TimeMovesOnlyByAdvanceAndWrapsAt32Bits) {
    FakeClock clock(0xFFFFFFF0u);
    EXPECT_EQ(clock.NowMs(), 0xFFFFFFF0u);
    EXPECT_EQ(clock.NowMs(), 0xFFFFFFF0u);
    clock.Advance(0x0Fu);
    EXPECT_EQ(clock.NowMs(), 0xFFFFFFFFu);
    clock.Advance(2);
    EXPECT_EQ(clock.NowMs(), 1u);
    // A zero timeout is a poll: no wait begins, and the wait is asked with 0.
    std::uint32_t asked = 99;
    EXPECT_TRUE(clock.Wait(0, [&](std::uint32_t ms) {
        asked = ms;
        return true;
    }));
    EXPECT_EQ(asked, 0u);
}

// The count wraps between two steps: the unsigned difference still paces the
// loop exactly, and a settled wait reports what is left across the wrap.
TEST(FakeClockTest, PacingAcrossTheWrapAndAWakeUpWithoutTimeMoving) {
    FakeClock clock(0xFFFFFFFFu - 150u);
    PacedLoop loop(clock);
    ASSERT_NE(loop.wake, nullptr);
    std::thread thread([&] { loop.Run(); });

    EXPECT_EQ(clock.SettledWait(), 100u);
    clock.Advance(99);
    EXPECT_EQ(clock.SettledWait(), 1u);
    EXPECT_EQ(loop.steps, 0);
    clock.Advance(1);
    EXPECT_EQ(clock.SettledWait(), 100u);
    EXPECT_EQ(loop.steps, 1);
    clock.Advance(60);  // past the wrap: now 9
    EXPECT_EQ(clock.NowMs(), 9u);
    EXPECT_EQ(clock.SettledWait(), 40u);
    EXPECT_EQ(loop.steps, 1);
    clock.Advance(40);
    EXPECT_EQ(clock.SettledWait(), 100u);
    EXPECT_EQ(loop.steps, 2);

    // The wake-up ends the wait at once; the time does not move.
    loop.stop = true;
    loop.wake->Set();
    thread.join();
    EXPECT_EQ(clock.NowMs(), 49u);
    EXPECT_EQ(loop.stepTimes, (std::vector<std::uint32_t>{0xFFFFFFFFu - 50u, 49u}));
}

TEST(FakeClockTest, AWaitWithoutATimeLimitSettlesAsInfinite) {
    FakeClock clock;
    const auto wake = CreateEvent(Event::Mode::kAutoReset, false);
    ASSERT_NE(wake, nullptr);
    std::atomic<bool> stop{false};
    std::thread thread([&] {
        while (!stop) clock.WaitOn(*wake, kWaitInfinite);
    });
    EXPECT_EQ(clock.SettledWait(), kWaitInfinite);
    clock.Advance(5000);
    EXPECT_EQ(clock.SettledWait(), kWaitInfinite);
    stop = true;
    wake->Set();
    thread.join();
    // Nobody waits any more: nothing settles.
    EXPECT_EQ(clock.SettledWait(std::chrono::milliseconds(20)), std::nullopt);
}

}  // namespace
}  // namespace vantrel::platform
