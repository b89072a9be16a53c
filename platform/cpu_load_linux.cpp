#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "platform/cpu_load.h"

namespace vantrel::platform {
namespace {

constexpr std::int64_t kUnitsPerSecond = 10'000'000;  // 100 ns

// Idle + iowait of the aggregate "cpu" line, in clock ticks.
bool ReadIdleTicks(std::uint64_t* ticks) {
    std::FILE* file = std::fopen("/proc/stat", "re");
    if (file == nullptr) return false;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    const int fields =
        std::fscanf(file, "cpu %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64, &user,
                    &nice, &system, &idle, &iowait);
    std::fclose(file);
    if (fields < 4) return false;
    *ticks = idle + (fields >= 5 ? iowait : 0);
    return true;
}

}  // namespace

bool QueryCpuTimes(CpuTimes* out) {
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0 || kUnitsPerSecond % ticksPerSecond != 0) return false;
    std::uint64_t ticks = 0;
    if (!ReadIdleTicks(&ticks)) return false;
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    out->idleTime = static_cast<std::int64_t>(ticks) * (kUnitsPerSecond / ticksPerSecond);
    out->currentTime = static_cast<std::int64_t>(now.tv_sec) * kUnitsPerSecond + now.tv_nsec / 100;
    return true;
}

std::uint32_t QueryProcessorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<std::uint32_t>(count) : 0;
}

}  // namespace vantrel::platform
