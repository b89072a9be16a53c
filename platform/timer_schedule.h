#pragma once
#include <chrono>

// How a periodic timer picks its next deadline. Internal to the platform layer.
namespace vantrel::platform {

// `scheduled` is the deadline of the tick that just ran, `now` the time it
// finished. The next deadline stays on the grid scheduled + k * period (no
// drift from late wake-ups), and is the first grid point after `now`: ticks
// missed while a tick ran late are skipped, not made up in a burst.
// Requires period > 0.
template <typename Clock>
typename Clock::time_point NextTickDeadline(typename Clock::time_point scheduled,
                                            typename Clock::duration period,
                                            typename Clock::time_point now) {
    auto next = scheduled + period;
    if (next <= now) {
        const auto missed = (now - next) / period + 1;
        next += missed * period;
    }
    return next;
}

}  // namespace vantrel::platform
