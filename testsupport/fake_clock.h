#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/clock.h"

// A clock whose time moves only when the test calls Advance, for the engines'
// paced loops (ShareCollaborators::pClock, BrowseCollaborators::pClock).
namespace vantrel::testing {

// A wait ends when the caller's own wake-up comes (the event or queue behind
// `wait`, asked in slices of a millisecond of real time) or when Advance has
// moved the time to its deadline; never otherwise. So a loop that is not woken
// when it should be stays where it is, and the test sees it.
//
// A test moves the time only while the waiting thread is settled
// (SettledWait): a thread that reads the time while it moves may decide on
// the old time and wait from the new.
//
// Threads: any; one lock. SettledWait is for a clock that one thread waits on.
class FakeClock final : public vantrel::platform::Clock {
public:
    explicit FakeClock(std::uint32_t startMs = 1'000'000) : m_nNow(startMs) {}

    std::uint32_t NowMs() override {
        std::lock_guard<std::mutex> lock(m_csState);
        return m_nNow;
    }

    bool Wait(std::uint32_t timeoutMs, const vantrel::platform::TimedWait& wait) override {
        if (timeoutMs == 0) return wait(0);
        std::unique_lock<std::mutex> lock(m_csState);
        m_bWaiting = true;
        m_nQuietSlice = 0;
        m_nBegun = m_nNow;
        m_nTimeout = timeoutMs;
        for (;;) {
            const std::uint64_t slice = ++m_nSequence;
            lock.unlock();
            const bool woken = wait(kSliceMs);
            lock.lock();
            if (woken ||
                (timeoutMs != vantrel::platform::kWaitInfinite && m_nNow - m_nBegun >= timeoutMs)) {
                m_bWaiting = false;
                return woken;
            }
            m_nQuietSlice = slice;
            m_cvChanged.notify_all();
        }
    }

    // Moves the time on by `ms` (mod 2^32). A wait whose deadline it passes
    // ends within a millisecond.
    void Advance(std::uint32_t ms) {
        std::lock_guard<std::mutex> lock(m_csState);
        m_nNow += ms;
    }

    // Waits (up to `limit` of real time) until the thread that waits on this
    // clock is settled: it waits, and a slice of its wait that began after this
    // call found no wake-up, so everything due by now is done. Returns how much
    // of the clock's time that wait has left (kWaitInfinite: it ends only by
    // its wake-up); nullopt when no thread settled in time (it is busy, stuck,
    // or does not wait).
    std::optional<std::uint32_t> SettledWait(
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_csState);
        const std::uint64_t from = ++m_nSequence;
        if (!m_cvChanged.wait_for(lock, limit, [&] { return m_bWaiting && m_nQuietSlice > from; }))
            return std::nullopt;
        if (m_nTimeout == vantrel::platform::kWaitInfinite) return m_nTimeout;
        return m_nTimeout - (m_nNow - m_nBegun);
    }

private:
    static constexpr std::uint32_t kSliceMs = 1;

    std::mutex m_csState;  // Guards every member below.
    std::condition_variable m_cvChanged;
    std::uint32_t m_nNow;
    bool m_bWaiting = false;
    std::uint32_t m_nBegun = 0;    // the time the current wait began
    std::uint32_t m_nTimeout = 0;  // and its timeout
    // Orders the slices of the waits and the SettledWait calls.
    std::uint64_t m_nSequence = 0;
    std::uint64_t m_nQuietSlice = 0;  // the last slice that found no wake-up
};

}  // namespace vantrel::testing
