#pragma once
#include <cstdint>

// Processor load readings for the sharing engine's load monitor.
namespace vantrel::platform {

// One reading of the processors' times. Both values are in 100-ns units and
// count from arbitrary starts, so only differences between readings mean
// anything.
struct CpuTimes {
    std::int64_t idleTime;     // idle time of all processors together
    std::int64_t currentTime;  // a monotonic clock
};

// Reads both times at once; false (and *out untouched) when the platform cannot
// tell. On Linux from the "cpu" line of /proc/stat (idle + iowait) and
// CLOCK_MONOTONIC. Any thread.
bool QueryCpuTimes(CpuTimes* out);

// Processors online; 0 when unknown.
std::uint32_t QueryProcessorCount();

}  // namespace vantrel::platform
