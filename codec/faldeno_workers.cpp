/*
 * Splits a job into numbered parts and runs them on the calling thread and on helper threads that
 * stay alive between jobs. Run publishes the job under m_csWork and raises m_nGeneration, which
 * wakes the helpers waiting in Helper. The caller then does part 0 and any parts left without a
 * helper, and sleeps until m_nPending reaches zero.
 */
#include <algorithm>
#include <cassert>
#include <new>
#include <thread>

#include "codec/faldeno_workers_internal.h"

namespace vantrel {

int FrameWorkerThreads(int requested) {
    if (requested > 0) return requested;
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1.
    const unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw, 1u, 4u));
}

CFrameWorkers::CFrameWorkers(int threads) : m_nThreads(std::max(threads, 1)) {}

CFrameWorkers::~CFrameWorkers() {
    {
        std::lock_guard<std::mutex> lock(m_csWork);
        // Set under the lock, so a helper between testing its condition and going to sleep can't
        // miss the wake-up.
        m_bStop = true;
    }
    m_Start.notify_all();
    for (const auto& t : m_Helpers) t->Join();
}

void CFrameWorkers::HelperEntry(void* start) {
    const auto* s = static_cast<const HelperStart*>(start);
    s->self->Helper(s->index);
}

void CFrameWorkers::PartRows(int rows, int unit, int parts, int part, int& first, int& end) {
    assert(rows > 0 && unit > 0 && parts > 0 && 0 <= part && part < parts);
    // Rounds up: 1080 rows in units of 16 give 68 units, so part 1 of 4 gets rows 272 to 544 and
    // part 3 ends at 1080, not 1088. With fewer units than parts, some parts are empty (first ==
    // end).
    const int units = (rows + unit - 1) / unit;
    first = std::min(rows, units * part / parts * unit);
    end = std::min(rows, units * (part + 1) / parts * unit);
}

void CFrameWorkers::Helper(int index) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_csWork);
    for (;;) {
        m_Start.wait(lock, [&] { return m_bStop || m_nGeneration != seen; });
        if (m_bStop) return;
        seen = m_nGeneration;
        // Helper `index` runs part index + 1, when this job has one.
        const int part = index + 1;
        // Idle helpers leave m_nPending alone, as Run counted only those with a part.
        if (part >= m_nParts) continue;
        const std::function<void(int)>* job = m_pJob;
        lock.unlock();
        (*job)(part);
        lock.lock();
        if (--m_nPending == 0) m_Done.notify_one();
    }
}

void CFrameWorkers::Run(int parts, const std::function<void(int)>& job) {
    assert(1 <= parts && parts <= m_nThreads);
    int helpers = 0;
    if (parts > 1) {
        std::lock_guard<std::mutex> lock(m_csWork);
        while (static_cast<int>(m_Helpers.size()) < parts - 1) {
            try {
                const int index = static_cast<int>(m_Helpers.size());
                // Reserving first means neither push_back can throw once the thread is running.
                m_Starts.reserve(m_Starts.size() + 1);
                m_Helpers.reserve(m_Helpers.size() + 1);
                auto start = std::make_unique<HelperStart>(HelperStart{this, index});
                std::unique_ptr<platform::Thread> thread =
                    platform::CreateThread(&CFrameWorkers::HelperEntry, start.get());
                if (!thread) break;
                m_Starts.push_back(std::move(start));
                m_Helpers.push_back(std::move(thread));
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        helpers = std::min(parts - 1, static_cast<int>(m_Helpers.size()));
        m_pJob = &job;
        m_nParts = helpers + 1;
        m_nPending = helpers;
        ++m_nGeneration;
    }
    if (helpers > 0) m_Start.notify_all();
    job(0);
    // Parts no helper could take.
    for (int part = helpers + 1; part < parts; ++part) job(part);
    if (helpers > 0) {
        std::unique_lock<std::mutex> lock(m_csWork);
        // Helpers use the caller's `job` through a pointer, so Run can't return before they
        // finish.
        m_Done.wait(lock, [&] { return m_nPending == 0; });
        m_pJob = nullptr;
    }
}

}  // namespace vantrel
