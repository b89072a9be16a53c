#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/timer.h"
#include "share/cpu_usage_monitor_internal.h"

// Test helpers for the load monitor: a timer ticked by hand and a load query
// that yields scripted percentages.
namespace vantrel::testing {

// Records the timers a monitor starts; Tick() runs the live one's tick on the
// calling thread.
class ManualTimers {
public:
    int starts = 0;
    int kills = 0;
    bool failStart = false;

    bool Tick() {
        if (!m_tick) return false;
        m_tick();
        return true;
    }
    bool Running() const { return static_cast<bool>(m_tick); }

    std::unique_ptr<vantrel::platform::PeriodicTimer> Start(std::uint32_t periodMs,
                                                            std::function<void()> tick) {
        ++starts;
        lastPeriodMs = periodMs;
        if (failStart) return nullptr;
        m_tick = std::move(tick);
        return std::make_unique<Timer>(*this);
    }
    std::uint32_t lastPeriodMs = 0;

private:
    class Timer final : public vantrel::platform::PeriodicTimer {
    public:
        explicit Timer(ManualTimers& owner) : m_owner(owner) {}
        ~Timer() override { Kill(); }
        void Kill() override {
            if (m_bKilled) return;
            m_bKilled = true;
            ++m_owner.kills;
            m_owner.m_tick = nullptr;
        }

    private:
        ManualTimers& m_owner;
        bool m_bKilled = false;
    };
    std::function<void()> m_tick;
};

// Gives readings whose load, by the monitor's formula on one processor, is the
// next scripted percentage (or a failed reading for a negative entry). Once the
// script is used up it repeats its last entry.
class ScriptedLoad {
public:
    std::uint32_t processors = 1;

    void Push(std::initializer_list<int> loads) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loads.insert(m_loads.end(), loads.begin(), loads.end());
    }

    bool Query(vantrel::platform::CpuTimes* out) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int load = m_last;
        if (!m_loads.empty()) {
            load = m_loads.front();
            m_loads.pop_front();
        }
        m_last = load;
        if (load < 0) return false;
        // Over 1000 units, busy for load percent of them on every processor.
        m_time += 1000;
        m_idle += static_cast<std::int64_t>(100 - load) * 10 * processors;
        out->currentTime = m_time;
        out->idleTime = m_idle;
        return true;
    }

private:
    std::mutex m_mutex;
    std::deque<int> m_loads;
    int m_last = 50;
    std::int64_t m_time = 1'000'000;
    std::int64_t m_idle = 1'000'000;
};

inline CpuUsageMonitorPlatform MakeTestPlatform(ManualTimers& timers, ScriptedLoad& load) {
    CpuUsageMonitorPlatform platform;
    platform.queryTimes = [&load](vantrel::platform::CpuTimes* out) { return load.Query(out); };
    platform.queryProcessorCount = [&load] { return load.processors; };
    platform.startTimer = [&timers](std::uint32_t periodMs, std::function<void()> tick) {
        return timers.Start(periodMs, std::move(tick));
    };
    return platform;
}

}  // namespace vantrel::testing
