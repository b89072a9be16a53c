/*
 * Ties an object to the thread that built it and puts a stop flag on top of that check. The check
 * only reports: it logs both thread ids and leaves the decision to the caller.
 */
#include "compat/RtStopFlag.h"

#include "compat/RtThread.h"
#include "runtime/log_line_internal.h"

CRtEnsureSingleThread::CRtEnsureSingleThread() : m_nThreadId(RtGetCurrentThreadId()) {}

CRtEnsureSingleThread& CRtEnsureSingleThread::operator=(const CRtEnsureSingleThread& other) {
    m_nThreadId = other.m_nThreadId;
    return *this;
}

int CRtEnsureSingleThread::EnsureSingleThread() const {
    const std::uint32_t current = RtGetCurrentThreadId();
    if (current == m_nThreadId) return 1;
    CRtLogLine(kRtLogLevelFault)
        << "CRtEnsureSingleThread::EnsureSingleThread, wrong thread. owner=" << m_nThreadId
        << " current=" << current;
    return 0;
}

CRtStopFlag::CRtStopFlag() : CRtEnsureSingleThread(), m_bStopped(1) {}

CRtStopFlag& CRtStopFlag::operator=(const CRtStopFlag& other) {
    // Ownership moves with the flag, so later checks compare against the other object's thread.
    CRtEnsureSingleThread::operator=(other);
    m_bStopped = other.m_bStopped;
    return *this;
}

int CRtStopFlag::IsFlagStopped() const {
    // The result is not used: a call from another thread is logged and still gets the flag.
    EnsureSingleThread();
    return static_cast<int>(m_bStopped);
}
