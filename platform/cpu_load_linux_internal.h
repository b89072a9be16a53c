#pragma once
#include "platform/cpu_load.h"

namespace vantrel::platform {

// The two readings QueryCpuTimes chooses from on Linux, for tests. From
// /proc/uptime: its idle field, the processors' idle time without iowait, which
// the kernel sums over the processors alone (a few microseconds). From
// /proc/stat: idle + iowait of its "cpu" line, whose text the kernel builds
// over every processor and interrupt line (several times as long). Any thread.
bool QueryCpuTimesFromUptime(CpuTimes* out);
bool QueryCpuTimesFromProcStat(CpuTimes* out);

}  // namespace vantrel::platform
