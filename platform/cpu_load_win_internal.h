#pragma once
#include "platform/cpu_load.h"

// The reading QueryCpuTimes falls back on where ntdll lacks
// NtQuerySystemInformation: idle time from GetSystemTimes, the time from the
// performance counter, both in 100-ns units. For the tests of that path.
namespace vantrel::platform {

bool QueryCpuTimesFromSystemTimes(CpuTimes* out);

}  // namespace vantrel::platform
