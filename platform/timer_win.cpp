// windows.h first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "platform/timer.h"
#include "platform/timer_schedule.h"

// The periodic timer on the multimedia timer (timeSetEvent / timeKillEvent).
//
// The system calls OnTick on its timer thread. TIME_KILL_SYNCHRONOUS makes
// timeKillEvent keep back every callback once it returns; the state below adds
// what the contract of timer.h asks beyond that: Kill waits for a tick in
// progress (also a second Kill on another thread), returns at once from inside
// the tick, and the handle may be destroyed from inside its tick (the callback
// holds the state for the length of the tick).
//
// A periodic multimedia timer that fell behind (a tick ran for several
// periods) may call back several times in a row to catch up. Such calls come
// before the next deadline on the start's grid and are dropped, so a late tick
// is followed by one tick, as on the other platforms.
namespace vantrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct TimerState {
    TimerState(Clock::duration periodIn, std::function<void()> tickIn)
        : period(periodIn), tick(std::move(tickIn)) {}

    const Clock::duration period;
    const std::function<void()> tick;
    std::weak_ptr<TimerState> self;  // Set once before the timer starts.

    std::mutex mutex;
    std::condition_variable cvTickDone;
    bool bKilled = false;            // Guarded by mutex.
    bool bTimerKilled = false;       // Guarded by mutex; timeKillEvent was called.
    bool bInTick = false;            // Guarded by mutex.
    DWORD nTickThreadId = 0;         // Guarded by mutex; valid while bInTick.
    UINT nTimerId = 0;               // Guarded by mutex.
    Clock::time_point nextDeadline;  // Guarded by mutex.
};

void CALLBACK OnTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* raw = reinterpret_cast<TimerState*>(user);
    std::shared_ptr<TimerState> state;
    Clock::time_point deadline;
    {
        std::lock_guard<std::mutex> lock(raw->mutex);
        if (raw->bKilled || raw->bInTick) return;
        // A catch-up call: its grid point has been skipped. A quarter period of
        // slack takes the two clocks' small disagreement.
        if (Clock::now() + raw->period / 4 < raw->nextDeadline) return;
        state = raw->self.lock();
        if (!state) return;
        state->bInTick = true;
        state->nTickThreadId = ::GetCurrentThreadId();
        deadline = state->nextDeadline;
    }
    // The multimedia timer's clock may run a little ahead of the steady clock:
    // the tick keeps to its grid point.
    // (Sleeps here are in whole milliseconds and may end early: it loops.)
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    state->tick();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->bInTick = false;
        state->nextDeadline =
            NextTickDeadline<Clock>(state->nextDeadline, state->period, Clock::now());
    }
    state->cvTickDone.notify_all();
}

class WinPeriodicTimer final : public PeriodicTimer {
public:
    explicit WinPeriodicTimer(std::shared_ptr<TimerState> state) : m_state(std::move(state)) {}
    ~WinPeriodicTimer() override { Kill(); }

    void Kill() override {
        TimerState& s = *m_state;
        bool fromOwnTick = false;
        UINT timerId = 0;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.bKilled = true;
            fromOwnTick = s.bInTick && s.nTickThreadId == ::GetCurrentThreadId();
            if (!s.bTimerKilled) timerId = s.nTimerId;
            s.bTimerKilled = true;
        }
        // Outside the lock: a synchronous kill may wait for the callback, which
        // takes the lock to finish.
        if (timerId != 0) ::timeKillEvent(timerId);
        if (fromOwnTick) return;
        std::unique_lock<std::mutex> lock(s.mutex);
        s.cvTickDone.wait(lock, [&] { return !s.bInTick; });
    }

private:
    const std::shared_ptr<TimerState> m_state;
};

}  // namespace

std::unique_ptr<PeriodicTimer> StartPeriodicTimer(std::uint32_t periodMs,
                                                  std::function<void()> tick) {
    if (periodMs == 0 || !tick) return nullptr;
    try {
        auto state =
            std::make_shared<TimerState>(std::chrono::milliseconds(periodMs), std::move(tick));
        state->self = state;
        auto timer = std::make_unique<WinPeriodicTimer>(state);
        // The deadline is set before the timer can call back.
        state->nextDeadline = Clock::now() + state->period;
        // A resolution of a tenth of the period, at most 10 ms, keeps the
        // system's timer rate low for the one-second monitor.
        const UINT resolution = std::clamp<UINT>(periodMs / 10, 1, 10);
        const MMRESULT id =
            ::timeSetEvent(periodMs, resolution, &OnTick, reinterpret_cast<DWORD_PTR>(state.get()),
                           TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
        if (id == 0) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->bKilled = state->bTimerKilled = true;  // nothing to kill
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->nTimerId = id;
        }
        return timer;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace vantrel::platform
