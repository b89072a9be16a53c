#include "platform/clock.h"

#include "platform/thread.h"

// No OS call of its own: the tick count and the waits are the per-OS files'.
namespace vantrel::platform {
namespace {

class CSystemClock final : public IClock {
public:
    std::uint32_t NowMs() override { return GetTickCount(); }
    bool Wait(std::uint32_t timeoutMs, const TimedWait& wait) override { return wait(timeoutMs); }
};

}  // namespace

IClock& SystemClock() {
    static CSystemClock clock;
    return clock;
}

}  // namespace vantrel::platform
