#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"

// Remembers the thread that made it; EnsureSingleThread checks that the caller
// is that thread. A call from another thread writes one level-0 log line,
// "CRtEnsureSingleThread::EnsureSingleThread, wrong thread. owner=<id> current=<id>",
// and returns 0 (1 on the owner's thread); it never stops the program.
class VANTREL_API CRtEnsureSingleThread {
public:
    CRtEnsureSingleThread();
    CRtEnsureSingleThread(const CRtEnsureSingleThread&) = default;
    // Copies the owner's id: the object then belongs to the other one's thread.
    CRtEnsureSingleThread& operator=(const CRtEnsureSingleThread& other);

    int EnsureSingleThread() const;
    std::uint32_t GetOwnerThreadId() const { return m_nThreadId; }

private:
    std::uint32_t m_nThreadId;
};

// A stop flag owned by one thread. It starts stopped; only assignment changes it.
class VANTREL_API CRtStopFlag : public CRtEnsureSingleThread {
public:
    CRtStopFlag();
    CRtStopFlag(const CRtStopFlag&) = default;
    // Copies the owner's id and the flag.
    CRtStopFlag& operator=(const CRtStopFlag& other);

    // Checks the thread (EnsureSingleThread), then returns the flag (1 stopped).
    int IsFlagStopped() const;

private:
    std::uint32_t m_bStopped;
};
