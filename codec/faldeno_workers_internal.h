#pragma once
// Helper threads that share one picture's row work with the caller: the
// codec's change detection and conversions at large sizes, where one core's
// memory bandwidth sets their time.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/thread.h"

namespace vantrel {

// Threads for a frame's work: `requested` when positive, else
// min(4, hardware threads).
int FrameWorkerThreads(int requested);

class CFrameWorkers {
public:
    // `threads` counting the caller's; 1 or less: Run does everything on the
    // caller's thread. The helpers start at the first Run that needs them.
    explicit CFrameWorkers(int threads);
    // Stops and joins the helpers; no Run may be in progress.
    ~CFrameWorkers();
    CFrameWorkers(const CFrameWorkers&) = delete;
    CFrameWorkers& operator=(const CFrameWorkers&) = delete;

    int Threads() const { return m_nThreads; }

    // Calls job(part) once for every part in [0, parts), part 0 on the calling
    // thread and the others on helpers at the same time, and returns when all
    // have returned. 1 <= parts <= Threads(). One caller at a time (the
    // codec's lock); `job` must not throw. When a helper cannot be started,
    // its parts run on the caller's thread.
    void Run(int parts, const std::function<void(int)>& job);

    // Rows [first, end) of part `part` when `rows` rows are cut into `parts`
    // runs of whole `unit`-row blocks (the last may be shorter).
    static void PartRows(int rows, int unit, int parts, int part, int& first, int& end);

private:
    struct HelperStart {
        CFrameWorkers* self;
        int index;
    };
    static void HelperEntry(void* start);
    void Helper(int index);

    const int m_nThreads;
    std::mutex m_csWork;
    std::condition_variable m_Start;  // a new job, or stop
    std::condition_variable m_Done;   // a helper finished its part
    // Guarded by m_csWork:
    std::vector<std::unique_ptr<platform::Thread>> m_Helpers;
    std::vector<std::unique_ptr<HelperStart>> m_Starts;  // one per helper, for its entry
    const std::function<void(int)>* m_pJob = nullptr;
    int m_nParts = 0;
    std::uint64_t m_nGeneration = 0;  // counts jobs, so that a helper runs each once
    int m_nPending = 0;               // helper parts of this job not yet done
    bool m_bStop = false;
};

}  // namespace vantrel
