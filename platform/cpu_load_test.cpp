#include "platform/cpu_load.h"
#if defined(_WIN32)
#include "platform/cpu_load_win_internal.h"
#else
#include <unistd.h>

#include "platform/cpu_load_linux_internal.h"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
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
// /proc/uptime (what QueryCpuTimes reads), and /proc/stat used without it.
INSTANTIATE_TEST_SUITE_P(Readings, CpuLoadTest,
                         ::testing::Values(&QueryCpuTimes, &QueryCpuTimesFromUptime,
                                           &QueryCpuTimesFromProcStat));

TEST(CpuLoadLinuxTest, UptimeIdleIsTheIdleColumnOfProcStat) {
    // Both count the same idle time since boot: /proc/stat's fourth column in
    // clock ticks, /proc/uptime's second field in hundredths. Read one after
    // the other they agree to within a tick per processor and the gap between
    // the readings; another field of either (the uptime, iowait) would not.
    std::FILE* file = std::fopen("/proc/stat", "re");
    ASSERT_NE(file, nullptr);
    std::uint64_t user = 0, nice = 0, system = 0, idleTicks = 0;
    const int fields = std::fscanf(file, "cpu %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64, &user,
                                   &nice, &system, &idleTicks);
    std::fclose(file);
    ASSERT_EQ(fields, 4);
    CpuTimes times{};
    ASSERT_TRUE(QueryCpuTimesFromUptime(&times));
    const double statS = static_cast<double>(idleTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double uptimeS = static_cast<double>(times.idleTime) / 1e7;
    const double processors = static_cast<double>(QueryProcessorCount());
    EXPECT_NEAR(uptimeS, statS, processors * 0.1 + 1.0) << "idle seconds";
}
#endif

}  // namespace
}  // namespace vantrel::platform
