/*
 * Checks the Event contract on what CreateEvent returns: first the behaviour both modes share, in
 * a suite run once per mode, then what sets auto reset and manual reset apart. Wait(0) serves as
 * the probe of the state between steps. In auto-reset mode a probe that succeeds also consumes the
 * signal, so the order of the probes is part of each test.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/test_wait.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::HoldsFor;
using Mode = Event::Mode;

std::unique_ptr<Event> Make(Mode mode, bool signalled = false) {
    auto event = CreateEvent(mode, signalled);
    EXPECT_NE(event, nullptr);
    return event;
}

// Behaviour common to both modes.
class EventBothModesTest : public ::testing::TestWithParam<Mode> {};

TEST_P(EventBothModesTest, TimedWaitOnUnsignalledEventTimesOut) {
    auto event = Make(GetParam());
    EXPECT_FALSE(event->Wait(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event->Wait(50));
    // Only the lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_P(EventBothModesTest, ResetDropsASignalNobodyTook) {
    auto event = Make(GetParam());
    event->Set();
    event->Reset();
    EXPECT_FALSE(event->Wait(0));

    auto initially = Make(GetParam(), /*signalled=*/true);
    initially->Reset();
    EXPECT_FALSE(initially->Wait(0));
}

TEST_P(EventBothModesTest, SetFromAnotherThreadWakesABlockedWait) {
    auto event = Make(GetParam());
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = event->Wait(kWaitInfinite); });
    // Set may run before the waiter has begun to wait. The signal then stays pending in either
    // mode, so both orders end with the waiter released.
    event->Set();
    waiter.join();
    EXPECT_TRUE(woke);

    // A timed wait is woken too, long before its limit.
    auto timed = Make(GetParam());
    std::thread setter([&] { timed->Set(); });
    // The 30 s limit turns a lost wake-up into a failure here, where an infinite wait would hang.
    EXPECT_TRUE(timed->Wait(30'000));
    setter.join();
}

std::string ModeName(const ::testing::TestParamInfo<Mode>& mode) {
    return mode.param == Mode::kManualReset ? "ManualReset" : "AutoReset";
}

INSTANTIATE_TEST_SUITE_P(Modes, EventBothModesTest,
                         ::testing::Values(Mode::kManualReset, Mode::kAutoReset), ModeName);

TEST(AutoResetEventTest, SignalNobodyWaitsForStaysPendingForOneWait) {
    auto event = Make(Mode::kAutoReset);
    event->Set();
    event->Set();  // Already signalled: no second pending signal.
    EXPECT_TRUE(event->Wait(0));
    EXPECT_FALSE(event->Wait(0));

    auto initially = Make(Mode::kAutoReset, /*signalled=*/true);
    // The signal given at creation ends even a wait without limit at once, and that wait uses it
    // up.
    EXPECT_TRUE(initially->Wait(kWaitInfinite));
    EXPECT_FALSE(initially->Wait(0));
}

// Several threads wait without a limit; each Set releases exactly one.
TEST(AutoResetEventTest, EachSetReleasesExactlyOneWaiter) {
    constexpr int kWaiters = 3;
    auto event = Make(Mode::kAutoReset);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            if (event->Wait(kWaitInfinite)) released.fetch_add(1);
        });
    }
    for (int n = 1; n <= kWaiters; ++n) {
        event->Set();
        // The next Set must not come before this one is consumed: the two would merge and leave a
        // waiter blocked for good.
        ASSERT_TRUE(Eventually([&] { return released.load() >= n; })) << "Set " << n;
        // For n = 1 the count must stay at 1 while two threads still wait; a rise to 2 would mean
        // that one Set released two.
        EXPECT_TRUE(HoldsFor([&] { return released.load() == n; }, 100ms)) << "Set " << n;
    }
    for (auto& waiter : waiters) waiter.join();
    EXPECT_FALSE(event->Wait(0));  // Each signal was consumed by its waiter.
}

TEST(ManualResetEventTest, SetReleasesEveryWaiterAndStaysSet) {
    constexpr int kWaiters = 4;
    auto event = Make(Mode::kManualReset);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            if (event->Wait(kWaitInfinite)) released.fetch_add(1);
        });
    }
    // A thread that reaches its Wait only after this Set passes as well, because the signal stays
    // up, so the test need not know when all four are blocked.
    event->Set();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(released.load(), kWaiters);
    EXPECT_TRUE(event->Wait(0));
    EXPECT_TRUE(event->Wait(0));
    event->Reset();
    EXPECT_FALSE(event->Wait(0));
}

}  // namespace
}  // namespace vantrel::platform
