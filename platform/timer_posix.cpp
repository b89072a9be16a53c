#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/timer.h"
#include "platform/timer_schedule.h"

namespace vantrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by the handle and the timer's thread, so that the handle may be
// destroyed from inside a tick while the thread still finishes that tick.
struct TimerState {
    TimerState(Clock::duration periodIn, std::function<void()> tickIn)
        : period(periodIn), tick(std::move(tickIn)) {}

    const Clock::duration period;
    const std::function<void()> tick;

    std::mutex mutex;
    std::condition_variable cvKilled;
    bool bKilled = false;          // Guarded by mutex.
    std::thread::id tickThreadId;  // Guarded by mutex; set when the thread starts.
};

void TimerThreadMain(std::shared_ptr<TimerState> state, Clock::time_point firstDeadline) {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->tickThreadId = std::this_thread::get_id();
    auto deadline = firstDeadline;
    for (;;) {
        if (state->cvKilled.wait_until(lock, deadline, [&] { return state->bKilled; })) break;
        lock.unlock();
        state->tick();
        const auto now = Clock::now();
        deadline = NextTickDeadline<Clock>(deadline, state->period, now);
        lock.lock();
    }
}

class PosixPeriodicTimer final : public PeriodicTimer {
public:
    explicit PosixPeriodicTimer(std::shared_ptr<TimerState> state) : m_pState(std::move(state)) {}

    // Called once, before the handle is handed out.
    void Adopt(std::thread thread) { m_Thread = std::move(thread); }

    ~PosixPeriodicTimer() override {
        Kill();
        // Only left unjoined when destroyed from inside a tick: that thread
        // ends by itself once the tick returns, keeping the state alive.
        std::lock_guard<std::mutex> lock(m_csJoin);
        if (m_Thread.joinable()) m_Thread.detach();
    }

    void Kill() override {
        {
            std::lock_guard<std::mutex> lock(m_pState->mutex);
            m_pState->bKilled = true;
            if (m_pState->tickThreadId == std::this_thread::get_id()) return;
        }
        m_pState->cvKilled.notify_all();
        // The join waits for a tick in progress; a second Kill on another
        // thread waits here until the first has joined.
        std::lock_guard<std::mutex> lock(m_csJoin);
        if (m_Thread.joinable()) m_Thread.join();
    }

private:
    const std::shared_ptr<TimerState> m_pState;
    std::mutex m_csJoin;
    std::thread m_Thread;  // Guarded by m_csJoin once Adopt has run.
};

}  // namespace

std::unique_ptr<PeriodicTimer> StartPeriodicTimer(std::uint32_t periodMs,
                                                  std::function<void()> tick) {
    if (periodMs == 0 || !tick) return nullptr;
    try {
        auto state =
            std::make_shared<TimerState>(std::chrono::milliseconds(periodMs), std::move(tick));
        auto timer = std::make_unique<PosixPeriodicTimer>(state);
        const auto firstDeadline = Clock::now() + state->period;
        timer->Adopt(std::thread(&TimerThreadMain, state, firstDeadline));
        return timer;
    } catch (const std::system_error&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace vantrel::platform
