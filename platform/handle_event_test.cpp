/*
 * Checks the event alone, passing kNoWaitHandle so that only Set or the time limit can end a wait.
 * One test covers timeouts, a pending Set and Reset on a single thread; the other ends a wait from
 * a second thread.
 */
#include "platform/handle_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using Woken = HandleEvent::Woken;

TEST(HandleEvent, AutoResetsAndTimesOutWithoutAHandle) {
    auto event = CreateHandleEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->WaitWith(kNoWaitHandle, 0), Woken::kTimeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event->WaitWith(kNoWaitHandle, 30), Woken::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    // A Set nobody waits for is kept for one wait, and only one.
    event->Set();
    // Two Sets do not add up: the first wait below takes the signal and the second finds none.
    event->Set();
    EXPECT_EQ(event->WaitWith(kNoWaitHandle, 0), Woken::kEvent);
    EXPECT_FALSE(event->Wait(0));

    event->Set();
    event->Reset();
    EXPECT_FALSE(event->Wait(0));
    event->Set();
    EXPECT_TRUE(event->Wait(0));
}

TEST(HandleEvent, SetFromAnotherThreadEndsAWaitWithoutLimit) {
    auto event = CreateHandleEvent();
    ASSERT_NE(event, nullptr);
    std::atomic<bool> waiting{false};
    std::thread setter([&] {
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(10ms);  // most likely inside the wait by now
        event->Set();
    });
    // Raised before the wait begins, so Set may still come first; it then stays pending and the
    // result is the same.
    waiting = true;
    EXPECT_EQ(event->WaitWith(kNoWaitHandle, kWaitInfinite), Woken::kEvent);
    setter.join();
}

}  // namespace
}  // namespace vantrel::platform
