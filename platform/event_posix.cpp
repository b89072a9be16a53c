/*
 * Implements Event with a mutex, a condition variable and one flag. Set raises the flag under the
 * lock and then notifies; Wait sleeps until the flag is up and, in auto-reset mode, lowers it
 * before giving up the lock. Because the state is a flag and not a count, several Sets with no
 * Wait between them merge into one signal.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/event.h"

namespace vantrel::platform {
namespace {

class PosixEvent final : public Event {
public:
    PosixEvent(Mode mode, bool initiallySignalled)
        : m_bAutoReset(mode == Mode::kAutoReset), m_bSignalled(initiallySignalled) {}

    void Set() override {
        {
            std::lock_guard<std::mutex> lock(m_csSignalled);
            m_bSignalled = true;
        }
        // Auto reset: the first waiter to take the lock consumes the signal;
        // any other that wakes finds it gone and waits on.
        if (m_bAutoReset) {
            m_cvSignalled.notify_one();
        } else {
            m_cvSignalled.notify_all();
        }
    }

    void Reset() override {
        std::lock_guard<std::mutex> lock(m_csSignalled);
        m_bSignalled = false;
    }

    bool Wait(std::uint32_t timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_csSignalled);
        const auto signalled = [this] { return m_bSignalled; };
        if (timeoutMs == kWaitInfinite) {
            m_cvSignalled.wait(lock, signalled);
        } else {
            // The deadline is fixed once, so a wake-up that finds the flag down waits on for the
            // time left only. With a timeout of 0 the flag is still checked, and a pending signal
            // is taken.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            if (!m_cvSignalled.wait_until(lock, deadline, signalled)) return false;
        }
        if (m_bAutoReset) m_bSignalled = false;
        return true;
    }

private:
    const bool m_bAutoReset;
    std::mutex m_csSignalled;
    std::condition_variable m_cvSignalled;
    bool m_bSignalled;  // Guarded by m_csSignalled.
};

}  // namespace

std::unique_ptr<Event> CreateEvent(Event::Mode mode, bool initiallySignalled) {
    return std::unique_ptr<Event>(new (std::nothrow) PosixEvent(mode, initiallySignalled));
}

}  // namespace vantrel::platform
