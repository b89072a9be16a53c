#pragma once
#include <cstdint>
#include <functional>
#include <memory>

// A periodic timer. The callback runs on the timer's own thread, first one
// period after the start, then once per period (a late tick does not pile up
// missed ones).
//
// Kill() may come from any thread, more than once. Kill() (also run by the
// destructor) waits for a tick in progress; once it
// returns no tick runs. Kill() from inside the timer's own tick does not wait
// for itself: it returns at once, and no further tick starts. The timer may
// even be destroyed from inside its tick: its thread then ends by itself when
// the tick returns, and keeps the callback alive until then.
//
// Deadlines lie on a steady-clock grid start + n * period, so late wake-ups
// do not accumulate drift.
namespace vantrel::platform {

class PeriodicTimer {
public:
    virtual ~PeriodicTimer() = default;
    virtual void Kill() = 0;
};

// Null when the timer's thread cannot be created, periodMs is 0 or `tick` is
// empty.
std::unique_ptr<PeriodicTimer> StartPeriodicTimer(std::uint32_t periodMs,
                                                  std::function<void()> tick);

}  // namespace vantrel::platform
