#pragma once
#include <cstdint>
#include <functional>

#include "platform/event.h"

// The time a paced loop reads and the waits it makes between its steps, as
// one collaborator: the system's (SystemClock()), or a test's whose time
// moves only when the test moves it (testsupport/fake_clock.h).
namespace vantrel::platform {

// A caller's own wait for its wake-up, for at most `timeoutMs`
// (kWaitInfinite: no limit): an event's Wait, a frame queue's WaitForFrame.
// true when woken.
using TimedWait = std::function<bool(std::uint32_t timeoutMs)>;

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since an arbitrary start, as a 32-bit count that wraps;
    // differences are taken in unsigned 32-bit arithmetic.
    virtual std::uint32_t NowMs() = 0;

    // Waits until `wait` is woken or `timeoutMs` of this clock's time has
    // passed (kWaitInfinite: only the wake-up ends it). Returns what `wait`
    // returned. It may also return before either, having seen nothing: a
    // caller reads the time and its own state again after every return, and
    // waits again when nothing is due.
    virtual bool Wait(std::uint32_t timeoutMs, const TimedWait& wait) = 0;

    // Wait on an event (which it consumes as Event::Wait does).
    bool WaitOn(Event& event, std::uint32_t timeoutMs) {
        return Wait(timeoutMs, [&event](std::uint32_t ms) { return event.Wait(ms); });
    }
};

// The system's clock: NowMs is GetTickCount() (platform/thread.h) and Wait is
// the caller's own wait for the whole timeout. Process-wide and stateless;
// any thread.
Clock& SystemClock();

}  // namespace vantrel::platform
