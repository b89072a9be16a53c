#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "platform/cpu_load.h"
#include "platform/timer.h"

// Told the averaged processor load when it leaves the band of a
// CCpuUsageMonitor. Called on the monitor's timer thread. Not owned by the
// monitor; must outlive it (or the monitor's Stop()).
class ICpuUsageSink {
public:
    virtual void OnCpuUsage(std::uint32_t load) = 0;

protected:
    ~ICpuUsageSink() = default;
};

// Where a monitor gets its readings and its periodic timer from: the
// platform's (Default()), or a test's that feeds samples and ticks by hand.
struct CpuUsageMonitorPlatform {
    // Reads the idle time of all processors and the current time, in one unit;
    // false when it cannot. Empty: there is no query and every sample is 50.
    std::function<bool(vantrel::platform::CpuTimes* out)> queryTimes;
    // Processors online; 0 when unknown (counted as one processor).
    std::function<std::uint32_t()> queryProcessorCount;
    // Starts a timer that runs `tick` every `periodMs` on its own thread, first
    // one period after the start; null when it cannot. Killing or destroying the
    // timer must wait for a tick in progress.
    std::function<std::unique_ptr<vantrel::platform::PeriodicTimer>(std::uint32_t periodMs,
                                                                    std::function<void()> tick)>
        startTimer;

    static CpuUsageMonitorPlatform Default();
};

// Samples the processor load once a second, keeps the last `window` samples
// and reports their average to its sink while it is below the low threshold or
// at least the high one.
//
// Threads: the constructor, Start, Stop, Pause, Resume, SetThresholds and the
// destructor on the owner's thread (one thread at a time); OnTimer on the timer's thread (or a
// test's). m_Samples and m_pSink are touched by OnTimer and by Start/Stop; Stop kills the timer
// (waiting for a running tick) before it touches them, so they need no lock.
class CCpuUsageMonitor {
public:
    // With a null sink the other arguments are not used and no timer runs.
    // Otherwise thresholds of 0 or low > high become 20 and 80, a window of 0
    // becomes 5, and the timer starts.
    CCpuUsageMonitor(ICpuUsageSink* sink, std::uint32_t window, std::uint32_t low,
                     std::uint32_t high, const CpuUsageMonitorPlatform& platform);
    ~CCpuUsageMonitor();
    CCpuUsageMonitor(const CCpuUsageMonitor&) = delete;
    CCpuUsageMonitor& operator=(const CCpuUsageMonitor&) = delete;

    // 0 (nothing changed) when either is 0 or low > high; else 1.
    int SetThresholds(std::uint32_t low, std::uint32_t high);
    // 0 (nothing changed) when sink or window is 0; else stops, keeps both and
    // starts the 1000 ms timer: 1 when it runs, 0 when it could not be made.
    int Start(ICpuUsageSink* sink, std::uint32_t window);
    // 0 when no timer runs or is paused; else kills it, forgets the sink,
    // drops the samples, 1.
    int Stop();
    // 0 when no timer runs; else kills it (waiting for a running tick) and
    // keeps the sink, the window, the samples and the last reading, 1. Resume
    // starts it again; its first sample is then the load over the pause.
    int Pause();
    // 0 unless paused; else starts the timer again: 1 when it runs. Start and
    // Stop end a pause too.
    int Resume();
    bool IsPaused() const { return m_bPaused; }

    // One reading in percent: 50 without a query or when the query fails; 0 for
    // the first successful reading.
    std::uint32_t SampleLoad();
    // Mean of the kept samples, rounded down; 0 without samples.
    std::uint32_t AverageLoad() const;
    // The periodic tick: sample, keep the last m_nWindow, report out-of-band
    // averages.
    void OnTimer();

    std::uint32_t GetLowThreshold() const { return m_nLowThreshold; }
    std::uint32_t GetHighThreshold() const { return m_nHighThreshold; }
    std::uint32_t GetWindow() const { return m_nWindow; }
    bool IsTimerRunning() const { return m_pTimer != nullptr; }
    std::uint32_t GetProcessors() const { return m_nProcessors; }

private:
    std::uint32_t m_nLowThreshold;
    std::uint32_t m_nHighThreshold;
    ICpuUsageSink* m_pSink;
    std::list<std::uint32_t> m_Samples;  // oldest first, at most m_nWindow
    std::uint32_t m_nWindow;
    CpuUsageMonitorPlatform m_Platform;
    std::unique_ptr<vantrel::platform::PeriodicTimer> m_pTimer;  // null while no timer runs
    bool m_bPaused = false;
    std::uint32_t m_nProcessors;  // read once at construction; 0 counts as 1
    double m_dLoad;
    std::int64_t m_PrevIdleTime;
    std::int64_t m_PrevSystemTime;
};
