#include "platform/clock.h"

#include "platform/thread.h"

// No OS call of its own: the tick count and the waits are the per-OS files'.
namespace vantrel::platform {
namespace {

class SystemClockImpl final : public Clock {
public:
    std::uint32_t NowMs() override { return GetTickCount(); }
    bool Wait(std::uint32_t timeoutMs, const TimedWait& wait) override { return wait(timeoutMs); }
};

}  // namespace

Clock& SystemClock() {
    static SystemClockImpl clock;
    return clock;
}

}  // namespace vantrel::platform
