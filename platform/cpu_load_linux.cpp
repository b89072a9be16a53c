/*
 * Reads the idle time of all processors and a monotonic time on Linux, both in 100-ns units.
 * QueryCpuTimes tries /proc/uptime first and turns to /proc/stat only when that reading fails.
 * Each reading collects both values in locals and writes *out once both have succeeded, so a
 * failed first attempt leaves nothing behind. No state is kept between calls.
 */
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "platform/cpu_load.h"
#include "platform/cpu_load_linux_internal.h"

namespace vantrel::platform {
namespace {

constexpr std::int64_t kUnitsPerSecond = 10'000'000;  // 100 ns

bool Monotonic(std::int64_t* units) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    *units = static_cast<std::int64_t>(now.tv_sec) * kUnitsPerSecond + now.tv_nsec / 100;
    return true;
}

// The idle time of all processors, the second field of /proc/uptime
// ("12345.67 98765.43"), in 100-ns units.
bool ReadUptimeIdle(std::int64_t* units) {
    const int fd = open("/proc/uptime", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[128];
    // One byte is held back for the terminator that sscanf needs.
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    std::uint64_t seconds = 0;
    unsigned hundredths = 0;
    char dot = 0;
    // The first field is matched but not stored, so three conversions are expected. %c takes the
    // point, leaving %2u the hundredths: "98765.43" gives 98765 and 43, that is 987,654,300,000
    // units.
    if (std::sscanf(text, "%*[0-9.] %" SCNu64 "%c%2u", &seconds, &dot, &hundredths) != 3 ||
        dot != '.')
        return false;
    *units = static_cast<std::int64_t>(seconds) * kUnitsPerSecond +
             static_cast<std::int64_t>(hundredths) * (kUnitsPerSecond / 100);
    return true;
}

// Idle + iowait of the aggregate "cpu" line, in clock ticks.
bool ReadIdleTicks(std::uint64_t* ticks) {
    std::FILE* file = std::fopen("/proc/stat", "re");
    if (file == nullptr) return false;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    const int fields =
        std::fscanf(file, "cpu %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64, &user,
                    &nice, &system, &idle, &iowait);
    std::fclose(file);
    // Four fields are enough; a line that ends before iowait counts it as 0.
    if (fields < 4) return false;
    *ticks = idle + (fields >= 5 ? iowait : 0);
    return true;
}

}  // namespace

bool QueryCpuTimesFromProcStat(CpuTimes* out) {
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    // A tick must be a whole number of units, or the division below would lose time: 100 ticks per
    // second give 100,000 units each.
    if (ticksPerSecond <= 0 || kUnitsPerSecond % ticksPerSecond != 0) return false;
    std::uint64_t ticks = 0;
    std::int64_t now = 0;
    if (!ReadIdleTicks(&ticks) || !Monotonic(&now)) return false;
    out->idleTime = static_cast<std::int64_t>(ticks) * (kUnitsPerSecond / ticksPerSecond);
    out->currentTime = now;
    return true;
}

bool QueryCpuTimesFromUptime(CpuTimes* out) {
    std::int64_t idle = 0, now = 0;
    if (!ReadUptimeIdle(&idle) || !Monotonic(&now)) return false;
    out->idleTime = idle;
    out->currentTime = now;
    return true;
}

bool QueryCpuTimes(CpuTimes* out) {
    return QueryCpuTimesFromUptime(out) || QueryCpuTimesFromProcStat(out);
}

std::uint32_t QueryProcessorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<std::uint32_t>(count) : 0;
}

}  // namespace vantrel::platform
