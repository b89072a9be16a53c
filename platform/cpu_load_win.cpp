#include <windows.h>

#include <cstring>
#include <initializer_list>

#include "platform/cpu_load.h"
#include "platform/cpu_load_win_internal.h"

// The processor load from ntdll's NtQuerySystemInformation, looked up at run
// time (ntdll is always loaded; it is looked up, not loaded): the idle time of
// all processors from the performance information (class 2) and the current
// time from the time-of-day information (class 3), both in 100-ns units. Where
// ntdll has no such function, GetSystemTimes gives the idle time and the
// performance counter the time.
namespace vantrel::platform {
namespace {

using QuerySystemInformation = LONG(WINAPI*)(ULONG infoClass, void* buffer, ULONG length,
                                             ULONG* returned);

constexpr ULONG kBasicInformation = 0;
constexpr ULONG kPerformanceInformation = 2;
constexpr ULONG kTimeOfDayInformation = 3;

// The start of the basic information, as the system lays it out (44 bytes on
// 32-bit Windows, 64 on 64-bit; the processor count at offset 40 or 56).
struct BasicInformation {
    ULONG reserved;
    ULONG timerResolution;
    ULONG pageSize;
    ULONG physicalPages;
    ULONG lowestPhysicalPage;
    ULONG highestPhysicalPage;
    ULONG allocationGranularity;
    ULONG_PTR minimumUserAddress;
    ULONG_PTR maximumUserAddress;
    ULONG_PTR activeProcessorMask;
    CCHAR processorCount;
};

QuerySystemInformation LookUpQuery() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    return reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQuerySystemInformation")));
}

QuerySystemInformation Query() {
    static const QuerySystemInformation query = LookUpQuery();
    return query;
}

// The 64-bit value at `offset` of the answer to `infoClass`. The sizes the
// answer has had differ between versions, and a system may refuse a buffer
// larger than its own answer as much as a smaller one: each size is tried.
bool QueryInt64(QuerySystemInformation query, ULONG infoClass, std::initializer_list<ULONG> sizes,
                std::size_t offset, std::int64_t* value) {
    alignas(8) unsigned char buffer[1024];
    for (const ULONG size : sizes) {
        std::memset(buffer, 0, sizeof buffer);
        ULONG returned = 0;
        if (size > sizeof buffer || query(infoClass, buffer, size, &returned) != 0) continue;
        if (returned != 0 && returned < offset + sizeof *value) continue;
        std::memcpy(value, buffer + offset, sizeof *value);
        return true;
    }
    return false;
}

std::int64_t FileTimeUnits(const FILETIME& time) {
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    return static_cast<std::int64_t>(value.QuadPart);
}

}  // namespace

bool QueryCpuTimesFromSystemTimes(CpuTimes* out) {
    FILETIME idle{}, kernel{}, user{};
    if (!::GetSystemTimes(&idle, &kernel, &user)) return false;
    LARGE_INTEGER counter{}, frequency{};
    if (!::QueryPerformanceCounter(&counter) || !::QueryPerformanceFrequency(&frequency) ||
        frequency.QuadPart <= 0) {
        return false;
    }
    const std::int64_t seconds = counter.QuadPart / frequency.QuadPart;
    const std::int64_t rest = counter.QuadPart % frequency.QuadPart;
    out->idleTime = FileTimeUnits(idle);
    out->currentTime = seconds * 10'000'000 + rest * 10'000'000 / frequency.QuadPart;
    return true;
}

bool QueryCpuTimes(CpuTimes* out) {
    const QuerySystemInformation query = Query();
    if (query == nullptr) return QueryCpuTimesFromSystemTimes(out);
    std::int64_t now = 0;
    std::int64_t idle = 0;
    if (!QueryInt64(query, kTimeOfDayInformation, {48, 32}, 8, &now)) return false;
    if (!QueryInt64(query, kPerformanceInformation, {1024, 344, 312}, 0, &idle)) return false;
    out->currentTime = now;
    out->idleTime = idle;
    return true;
}

std::uint32_t QueryProcessorCount() {
    if (const QuerySystemInformation query = Query()) {
        BasicInformation basic{};
        ULONG returned = 0;
        if (query(kBasicInformation, &basic, sizeof basic, &returned) == 0 &&
            basic.processorCount > 0) {
            return static_cast<std::uint32_t>(basic.processorCount);
        }
    }
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
}

}  // namespace vantrel::platform
