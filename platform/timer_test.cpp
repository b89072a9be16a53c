#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/timer_schedule.h"
#include "testsupport/test_wait.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::HoldsFor;
using Clock = std::chrono::steady_clock;

// Records when each tick started.
class TickRecorder {
public:
    void OnTick() {
        std::lock_guard<std::mutex> lock(m_csStarts);
        m_Starts.push_back(Clock::now());
    }
    int Count() {
        std::lock_guard<std::mutex> lock(m_csStarts);
        return static_cast<int>(m_Starts.size());
    }
    std::vector<Clock::time_point> Starts() {
        std::lock_guard<std::mutex> lock(m_csStarts);
        return m_Starts;
    }

private:
    std::mutex m_csStarts;
    std::vector<Clock::time_point> m_Starts;  // Guarded by m_csStarts.
};

TEST(PeriodicTimerTest, RefusesZeroPeriodAndEmptyCallback) {
    EXPECT_EQ(StartPeriodicTimer(0, [] {}), nullptr);
    EXPECT_EQ(StartPeriodicTimer(10, nullptr), nullptr);
}

TEST(PeriodicTimerTest, TicksRepeatOnItsOwnThreadFirstOnePeriodAfterStart) {
    TickRecorder recorder;
    std::atomic<bool> onCallerThread{false};
    const auto callerThread = std::this_thread::get_id();
    const auto start = Clock::now();
    auto timer = StartPeriodicTimer(40, [&] {
        if (std::this_thread::get_id() == callerThread) onCallerThread = true;
        recorder.OnTick();
    });
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(Eventually([&] { return recorder.Count() >= 3; }));
    timer->Kill();
    const auto starts = recorder.Starts();
    EXPECT_GE(starts[0] - start, 40ms);
    // Deadlines sit on the start's grid, so the n-th tick is no earlier than n periods.
    EXPECT_GE(starts[2] - start, 120ms);
    EXPECT_FALSE(onCallerThread);
}

// A tick that overruns several periods is followed by one tick, not a burst
// of catch-up ticks.
TEST(PeriodicTimerTest, LateTickDoesNotCauseBurst) {
    constexpr auto kPeriod = 100ms;
    TickRecorder recorder;
    auto timer = StartPeriodicTimer(100, [&] {
        const bool first = recorder.Count() == 0;
        recorder.OnTick();
        if (first) std::this_thread::sleep_for(4 * kPeriod + kPeriod / 2);
    });
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(Eventually([&] { return recorder.Count() >= 4; }));
    timer->Kill();
    const auto starts = recorder.Starts();
    // Catching up would start ticks 2, 3 and 4 back to back.
    EXPECT_GE(starts[3] - starts[1], kPeriod);
}

TEST(PeriodicTimerTest, NextDeadlineStaysOnGridAndSkipsMissedTicks) {
    using D = Clock::duration;
    const Clock::time_point t0{};
    const D p = 100ms;
    struct Case {
        const char* name;
        D finishedAfterDeadline;  // When the tick finished, relative to its deadline.
        D expectedNext;           // Relative to that deadline.
    };
    const Case cases[] = {
        {"on time", 0ms, p},
        {"late wake-up does not shift the grid", 30ms, p},
        {"finished exactly on the next deadline", p, 2 * p},
        {"overran three and a half periods", 350ms, 4 * p},
        {"overran exactly three periods", 3 * p, 4 * p},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NextTickDeadline<Clock>(t0, p, t0 + c.finishedAfterDeadline), t0 + c.expectedNext)
            << c.name;
    }
}

// A tick is running (held on a latch) when another thread calls Kill: Kill
// must not return before that tick has finished, and no tick runs afterwards.
TEST(PeriodicTimerTest, KillWaitsForRunningTickAndNoTickFollows) {
    auto tickEntered = CreateEvent(Event::Mode::kManualReset, false);
    auto releaseTick = CreateEvent(Event::Mode::kManualReset, false);
    std::atomic<int> ticks{0};
    std::atomic<bool> tickFinished{false};
    auto timer = StartPeriodicTimer(10, [&] {
        ticks.fetch_add(1);
        tickEntered->Set();
        releaseTick->Wait(kWaitInfinite);
        tickFinished = true;
    });
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(tickEntered->Wait(10'000));

    std::atomic<bool> killing{false};
    std::atomic<bool> killReturned{false};
    bool finishedWhenKillReturned = false;
    std::thread killer([&] {
        killing = true;
        timer->Kill();
        finishedWhenKillReturned = tickFinished;
        killReturned = true;
    });
    ASSERT_TRUE(Eventually([&] { return killing.load(); }));
    EXPECT_TRUE(HoldsFor([&] { return !killReturned; }, 100ms))
        << "Kill returned while a tick was still running";
    releaseTick->Set();
    killer.join();
    EXPECT_TRUE(finishedWhenKillReturned);

    const int ticksAtKill = ticks.load();
    EXPECT_TRUE(HoldsFor([&] { return ticks.load() == ticksAtKill; }, 200ms));
    timer.reset();  // Destroying a killed timer is fine.
}

TEST(PeriodicTimerTest, KillFromInsideItsOwnTickReturnsAndStopsTicks) {
    std::atomic<PeriodicTimer*> self{nullptr};
    std::atomic<int> ticks{0};
    std::atomic<bool> killReturned{false};
    auto timer = StartPeriodicTimer(10, [&] {
        PeriodicTimer* me = self.load();
        if (me == nullptr) return;  // Not yet published by the test.
        ticks.fetch_add(1);
        me->Kill();
        killReturned = true;
    });
    ASSERT_NE(timer, nullptr);
    self = timer.get();
    ASSERT_TRUE(Eventually([&] { return killReturned.load(); }));
    EXPECT_TRUE(HoldsFor([&] { return ticks.load() == 1; }, 200ms));
    timer->Kill();  // Another Kill from outside, then the destructor: both return.
    timer.reset();
    EXPECT_EQ(ticks.load(), 1);
}

TEST(PeriodicTimerTest, DestructorKills) {
    std::atomic<int> ticks{0};
    auto timer = StartPeriodicTimer(5, [&] { ticks.fetch_add(1); });
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(Eventually([&] { return ticks.load() >= 2; }));
    timer.reset();
    const int ticksAtDestruction = ticks.load();
    EXPECT_TRUE(HoldsFor([&] { return ticks.load() == ticksAtDestruction; }, 100ms));
}

// The owner may drop the timer from inside its tick: no self-join, no
// further tick.
TEST(PeriodicTimerTest, DestroyingFromInsideItsOwnTickDoesNotDeadlock) {
    std::mutex ownerMutex;
    std::unique_ptr<PeriodicTimer> owner;  // Guarded by ownerMutex.
    std::atomic<int> ticks{0};
    std::atomic<bool> destroyed{false};
    {
        std::lock_guard<std::mutex> lock(ownerMutex);
        owner = StartPeriodicTimer(10, [&] {
            ticks.fetch_add(1);
            std::unique_ptr<PeriodicTimer> mine;
            {
                std::lock_guard<std::mutex> inner(ownerMutex);
                mine = std::move(owner);
            }
            if (mine) {
                mine.reset();
                destroyed = true;
            }
        });
        ASSERT_NE(owner, nullptr);
    }
    ASSERT_TRUE(Eventually([&] { return destroyed.load(); }));
    EXPECT_TRUE(HoldsFor([&] { return ticks.load() == 1; }, 200ms));
}

}  // namespace
}  // namespace vantrel::platform
