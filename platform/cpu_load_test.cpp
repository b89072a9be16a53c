#include "platform/cpu_load.h"
#if defined(_WIN32)
#include "platform/cpu_load_win_internal.h"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vantrel::platform {
namespace {

using Query = bool (*)(CpuTimes*);

class CpuLoadTest : public ::testing::TestWithParam<Query> {};

TEST_P(CpuLoadTest, TimesAdvanceInOneUnitAndIdleNeverOutrunsAllProcessors) {
    const Query query = GetParam();
    CpuTimes first{};
    ASSERT_TRUE(query(&first));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CpuTimes second{};
    ASSERT_TRUE(query(&second));

    const std::int64_t elapsed = second.currentTime - first.currentTime;
    const std::int64_t idle = second.idleTime - first.idleTime;
    // 200 ms is 2,000,000 units of 100 ns; the sleep may overrun.
    EXPECT_GE(elapsed, 1'900'000);
    EXPECT_LT(elapsed, 200'000'000);
    EXPECT_GE(idle, 0);
    const std::uint32_t processors = QueryProcessorCount();
    ASSERT_GT(processors, 0u);
    // Idle time of all processors together cannot exceed processors x elapsed
    // (allowing one clock tick per processor of accounting slack).
    EXPECT_LE(idle, static_cast<std::int64_t>(processors) * (elapsed + 100'000));
}

#if defined(_WIN32)
// NtQuerySystemInformation, and the GetSystemTimes reading used without it.
INSTANTIATE_TEST_SUITE_P(Readings, CpuLoadTest,
                         ::testing::Values(&QueryCpuTimes, &QueryCpuTimesFromSystemTimes));
#else
INSTANTIATE_TEST_SUITE_P(Readings, CpuLoadTest, ::testing::Values(&QueryCpuTimes));
#endif

}  // namespace
}  // namespace vantrel::platform
