/*
 * Samples the processor load on a periodic timer and tells a sink when the average over a sliding
 * window falls below a low threshold or reaches a high one. Each tick runs OnTimer, which takes a
 * reading from SampleLoad, trims the window and asks AverageLoad for the mean. The tick shares the
 * sink and the samples with the owner's calls without a lock, so Stop kills the timer before it
 * clears them. Start goes through Stop and begins empty, while Resume carries on with what Pause
 * kept.
 */
#include <cassert>
#include <utility>

#include "share/cpu_usage_monitor_internal.h"

namespace {

constexpr std::uint32_t kDefaultWindow = 5;
constexpr std::uint32_t kDefaultLow = 20;
constexpr std::uint32_t kDefaultHigh = 80;
constexpr std::uint32_t kPeriodMs = 1000;
// Lies inside the default band of 20 to 80, so a window full of failed readings reports nothing
// there.
constexpr std::uint32_t kNoReading = 50;

}  // namespace

CpuUsageMonitorPlatform CpuUsageMonitorPlatform::Default() {
    CpuUsageMonitorPlatform platform;
    platform.queryTimes = [](vantrel::platform::CpuTimes* out) {
        return vantrel::platform::QueryCpuTimes(out);
    };
    platform.queryProcessorCount = [] { return vantrel::platform::QueryProcessorCount(); };
    platform.startTimer = [](std::uint32_t periodMs, std::function<void()> tick) {
        return vantrel::platform::StartPeriodicTimer(periodMs, std::move(tick));
    };
    return platform;
}

CCpuUsageMonitor::CCpuUsageMonitor(ICpuUsageSink* sink, std::uint32_t window, std::uint32_t low,
                                   std::uint32_t high, const CpuUsageMonitorPlatform& platform)
    : m_nLowThreshold(kDefaultLow),
      m_nHighThreshold(kDefaultHigh),
      m_pSink(nullptr),
      m_nWindow(kDefaultWindow),
      m_Platform(platform),
      m_nProcessors(0),
      m_dLoad(0),
      m_PrevIdleTime(0),
      m_PrevSystemTime(0) {
    // The processor count is read before the timer starts, so the first tick
    // sees it.
    if (m_Platform.queryTimes && m_Platform.queryProcessorCount)
        m_nProcessors = m_Platform.queryProcessorCount();
    if (sink != nullptr) {
        // One bad threshold replaces both: 0 and 50 become 20 and 80.
        if (low == 0 || high == 0 || low > high) {
            low = kDefaultLow;
            high = kDefaultHigh;
        }
        if (window == 0) window = kDefaultWindow;
        SetThresholds(low, high);
        Start(sink, window);
    }
}

CCpuUsageMonitor::~CCpuUsageMonitor() {
    Stop();
}

int CCpuUsageMonitor::SetThresholds(std::uint32_t low, std::uint32_t high) {
    if (low == 0 || high == 0 || low > high) return 0;
    m_nLowThreshold = low;
    m_nHighThreshold = high;
    return 1;
}

int CCpuUsageMonitor::Start(ICpuUsageSink* sink, std::uint32_t window) {
    if (sink == nullptr || window == 0) return 0;
    // Stop clears the sink, so the new one is stored after it, yet before the timer can tick.
    Stop();
    m_pSink = sink;
    m_nWindow = window;
    if (m_Platform.startTimer) m_pTimer = m_Platform.startTimer(kPeriodMs, [this] { OnTimer(); });
    return m_pTimer != nullptr ? 1 : 0;
}

int CCpuUsageMonitor::Stop() {
    const bool paused = std::exchange(m_bPaused, false);
    // A paused monitor has no timer but still holds its sink and samples, so it needs the cleanup
    // below.
    if (m_pTimer == nullptr && !paused) return 0;
    if (m_pTimer != nullptr) m_pTimer->Kill();
    m_pTimer.reset();
    m_pSink = nullptr;
    m_Samples.clear();
    return 1;
}

int CCpuUsageMonitor::Pause() {
    if (m_pTimer == nullptr) return 0;
    m_pTimer->Kill();
    m_pTimer.reset();
    m_bPaused = true;
    return 1;
}

int CCpuUsageMonitor::Resume() {
    if (!m_bPaused) return 0;
    m_bPaused = false;
    if (m_Platform.startTimer) m_pTimer = m_Platform.startTimer(kPeriodMs, [this] { OnTimer(); });
    return m_pTimer != nullptr ? 1 : 0;
}

std::uint32_t CCpuUsageMonitor::SampleLoad() {
    if (!m_Platform.queryTimes) return kNoReading;
    vantrel::platform::CpuTimes times{};
    if (!m_Platform.queryTimes(&times)) return kNoReading;
    // A stored idle time of 0 means no earlier reading: the call then only sets the baseline and
    // m_dLoad keeps its value.
    if (m_PrevIdleTime != 0) {
        const double processors = m_nProcessors == 0 ? 1.0 : static_cast<double>(m_nProcessors);
        const double idle = static_cast<double>(times.idleTime - m_PrevIdleTime);
        // Idle time is summed over all processors, hence the division by their count: 200 idle
        // units in 1000 on two processors give 100 - 20 / 2 + 0.5 = 90.5, cut to 90 on return.
        const double elapsed = static_cast<double>(times.currentTime - m_PrevSystemTime);
        // Two readings at one instant carry no load; keep the last one.
        if (elapsed != 0) m_dLoad = 100.0 - (idle / elapsed * 100.0) / processors + 0.5;
    }
    m_PrevIdleTime = times.idleTime;
    m_PrevSystemTime = times.currentTime;
    // Out-of-range loads (clock or accounting glitches) are held to 0..100.
    if (m_dLoad < 0) return 0;
    if (m_dLoad > 100) return 100;
    return static_cast<std::uint32_t>(m_dLoad);
}

std::uint32_t CCpuUsageMonitor::AverageLoad() const {
    if (m_Samples.empty()) return 0;
    std::uint32_t sum = 0;
    for (const std::uint32_t sample : m_Samples) sum += sample;
    return sum / static_cast<std::uint32_t>(m_Samples.size());
}

void CCpuUsageMonitor::OnTimer() {
    m_Samples.push_back(SampleLoad());
    // No report is made until the window is full.
    if (m_Samples.size() < m_nWindow) return;
    while (m_Samples.size() > m_nWindow) m_Samples.pop_front();
    const std::uint32_t average = AverageLoad();
    // With a band of 20 to 80, averages of 19 and 80 are reported, 20 and 79 are not.
    if ((average < m_nLowThreshold || average >= m_nHighThreshold) && m_pSink != nullptr)
        m_pSink->OnCpuUsage(average);
}
