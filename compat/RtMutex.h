#pragma once
#include <pthread.h>

#include "util/h/vantrel_export.h"

// The platform critical section behind the framework's mutexes: a recursive
// pthread mutex (like the critical section it stands for, the owner may take it
// again).
using RT_CRITICAL_SECTION = pthread_mutex_t;

// Owns one critical section, made by the constructor and destroyed by the
// destructor. Not copyable: a copied pthread mutex is not a mutex, so the
// library offers no assignment.
class VANTREL_API CRtMutexBase {
public:
    CRtMutexBase(const CRtMutexBase&) = delete;
    CRtMutexBase& operator=(const CRtMutexBase&) = delete;

    // The critical section itself, for code that needs the platform object.
    RT_CRITICAL_SECTION& GetMutexType();

protected:
    CRtMutexBase();
    ~CRtMutexBase();

    RT_CRITICAL_SECTION m_Lock;
};

// A re-entrant lock between threads. Meets BasicLockable (lock/unlock), so
// std::lock_guard works with it.
class VANTREL_API CRtMutexThread : public CRtMutexBase {
public:
    CRtMutexThread() = default;

    int Lock();    // 0 on success
    int UnLock();  // 0 on success; only the owner may call it
    void lock() { Lock(); }
    void unlock() { UnLock(); }
};
