#include "platform/interlocked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace vantrel::platform {
namespace {

TEST(InterlockedTest, IncrementAndDecrementReturnTheNewValue) {
    std::int32_t value = 0;
    EXPECT_EQ(InterlockedIncrement(&value), 1);
    EXPECT_EQ(InterlockedDecrement(&value), 0);
    EXPECT_EQ(InterlockedDecrement(&value), -1);

    // Wraps like the 32-bit hardware operation, without signed overflow.
    std::int32_t top = INT32_MAX;
    EXPECT_EQ(InterlockedIncrement(&top), INT32_MIN);
    EXPECT_EQ(top, INT32_MIN);
    EXPECT_EQ(InterlockedDecrement(&top), INT32_MAX);
}

TEST(InterlockedTest, ExchangeReturnsTheOldValue) {
    std::int32_t signedValue = -5;
    EXPECT_EQ(InterlockedExchange(&signedValue, 7), -5);
    EXPECT_EQ(signedValue, 7);

    std::uint32_t unsignedValue = 0xFFFFFFFFu;
    EXPECT_EQ(InterlockedExchange(&unsignedValue, 1u), 0xFFFFFFFFu);
    EXPECT_EQ(unsignedValue, 1u);
}

// A plain field shared by several threads loses no update.
TEST(InterlockedTest, ConcurrentUpdatesAreNotLost) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20'000;
    std::int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Half the threads add two and take one away; the rest add one.
                InterlockedIncrement(&counter);
                if (t % 2 == 0) {
                    InterlockedIncrement(&counter);
                    InterlockedDecrement(&counter);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, kThreads * kRounds);
}

}  // namespace
}  // namespace vantrel::platform
