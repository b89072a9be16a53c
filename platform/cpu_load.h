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
// tell. On Linux the idle time is the idle field of /proc/uptime (idle
// without iowait: a processor waiting for a disk counts as busy), or, where
// that cannot be read, idle + iowait of /proc/stat's "cpu" line; the clock
// is CLOCK_MONOTONIC. Any thread.
bool QueryCpuTimes(CpuTimes* out);

// Processors online; 0 when unknown.
std::uint32_t QueryProcessorCount();

}  // namespace vantrel::platform
