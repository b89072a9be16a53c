/*
 * Runs framework threads on platform threads and supplies the recursive mutex and thread-id
 * services around them. Create registers a platform thread under the object's address, and Entry
 * then runs the object's virtual methods on it. Stop takes the handle back out of the registry,
 * raises the stop request and joins. The registry mutex guards the handles, while the id and the
 * stop request cross threads through interlocked access. A thread's work has to poll
 * IsStopRequested, or Stop waits without end.
 */
#include "compat/RtThread.h"

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/interlocked.h"
#include "platform/thread.h"

using vantrel::platform::InterlockedExchange;

std::uint32_t RtGetCurrentThreadId() {
    return vantrel::platform::CurrentThreadId();
}

// ---------------------------------------------------------------------------
// CRtMutexBase, CRtMutexThread

CRtMutexBase::CRtMutexBase() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The default type does not promise that the owner can lock again; with this one it can, and
    // it must unlock as many times as it locked.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_Lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

CRtMutexBase::~CRtMutexBase() {
    pthread_mutex_destroy(&m_Lock);
}

RT_CRITICAL_SECTION& CRtMutexBase::GetMutexType() {
    return m_Lock;
}

int CRtMutexThread::Lock() {
    return pthread_mutex_lock(&m_Lock);
}

int CRtMutexThread::UnLock() {
    return pthread_mutex_unlock(&m_Lock);
}

// ---------------------------------------------------------------------------
// CRtThreadManager

CRtThreadManager* CRtThreadManager::Instance() {
    // Initialisation of a local static runs once even when several threads make the first call
    // together. Leaving the object on the heap keeps its mutex usable during process exit.
    static CRtThreadManager* manager = new CRtThreadManager;  // never destroyed
    return manager;
}

int CRtThreadManager::IsThreadEqual(std::uint32_t a, std::uint32_t b) {
    return a == b ? 1 : 0;
}

int CRtThreadManager::IsEqualCurrentThread(std::uint32_t id) {
    return IsThreadEqual(id, GetThreadSelfId());
}

std::uint32_t CRtThreadManager::GetThreadSelfId() {
    return RtGetCurrentThreadId();
}

void CRtThreadManager::GetReferenceControlMutex(CRtMutexThread*& mutex) {
    mutex = &m_ReferenceControlMutex;
}

// ---------------------------------------------------------------------------
// CRtThread

namespace {

// The platform threads of running CRtThread objects, keyed by object. Kept
// outside the object: its eight fields are 32-bit and cannot hold a handle.
struct ThreadRegistry {
    std::mutex mutex;
    // Keyed by address, so a copied CRtThread has no entry and counts as not running.
    std::unordered_map<const CRtThread*, std::unique_ptr<vantrel::platform::Thread>>
        threads;  // Guarded by mutex.
};

ThreadRegistry& Registry() {
    static ThreadRegistry* registry = new ThreadRegistry;  // never destroyed
    return *registry;
}

std::uint32_t LoadInterlocked(const std::uint32_t& field) {
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(field)).load();
}

}  // namespace

CRtThread::CRtThread(const CRtThread& other)
    : m_nType(other.m_nType),
      m_nFlag(other.m_nFlag),
      m_nThreadId(other.m_nThreadId),
      m_nCreateCount(other.m_nCreateCount),
      m_nReserved4(other.m_nReserved4),
      m_nReserved5(other.m_nReserved5),
      m_nReserved6(other.m_nReserved6),
      m_nStopRequested(other.m_nStopRequested) {}

CRtThread& CRtThread::operator=(const CRtThread& other) {
    m_nType = other.m_nType;
    m_nFlag = other.m_nFlag;
    m_nThreadId = other.m_nThreadId;
    m_nCreateCount = other.m_nCreateCount;
    m_nReserved4 = other.m_nReserved4;
    m_nReserved5 = other.m_nReserved5;
    m_nReserved6 = other.m_nReserved6;
    InterlockedExchange(&m_nStopRequested, other.m_nStopRequested);
    return *this;
}

CRtThread::~CRtThread() {
    std::unique_ptr<vantrel::platform::Thread> forgotten;
    {
        ThreadRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.threads.find(this);
        // The normal case: Stop has already removed the entry, or no thread was ever created.
        if (it == registry.threads.end()) return;
        // The handle leaves the registry under the lock, but the join comes after the lock is
        // released, so other objects can start and stop meanwhile.
        forgotten = std::move(it->second);
        registry.threads.erase(it);
    }
    assert(!"CRtThread destroyed while its thread runs; Stop it first");
    InterlockedExchange(&m_nStopRequested, 1u);
    forgotten->Join();
}

void CRtThread::Entry(void* argument) {
    auto* self = static_cast<CRtThread*>(argument);
    // Stored before any virtual method runs, so OnThreadInit and OnThreadRun already see their own
    // id, and Stop can recognise a call from this thread.
    InterlockedExchange(&self->m_nThreadId, RtGetCurrentThreadId());
    self->OnThreadInit();
    self->OnThreadRun();
}

int CRtThread::Create(int type, CRtThreadManager::TFlag flag) {
    ThreadRegistry& registry = Registry();
    // Held until the new thread is registered. A Stop made early on the new thread waits here and
    // then finds the entry.
    std::lock_guard<std::mutex> lock(registry.mutex);
    // An entry stays until Stop removes it, even if OnThreadRun has returned, so a finished thread
    // must also be stopped before the next Create.
    if (registry.threads.count(this) != 0) return RT_ERROR_THREAD_STATE;
    m_nType = static_cast<std::uint32_t>(type);
    m_nFlag = flag;
    // Both resets come before the thread starts; done later, they could wipe the id the new thread
    // has just written.
    InterlockedExchange(&m_nThreadId, 0u);
    InterlockedExchange(&m_nStopRequested, 0u);
    auto thread = vantrel::platform::CreateThread(&CRtThread::Entry, this);
    if (!thread) return RT_ERROR_THREAD_CREATE;
    ++m_nCreateCount;
    registry.threads.emplace(this, std::move(thread));
    return 0;
}

int CRtThread::Stop(CRtTimeValue* /*timeout*/) {
    std::unique_ptr<vantrel::platform::Thread> thread;
    {
        ThreadRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.threads.find(this);
        if (it == registry.threads.end()) return 0;
        // A thread that joined itself would never finish. The test precedes the removal, so the
        // entry survives and the owner can still stop the thread.
        if (LoadInterlocked(m_nThreadId) == RtGetCurrentThreadId()) return RT_ERROR_THREAD_STATE;
        thread = std::move(it->second);
        registry.threads.erase(it);
    }
    // Must come before Join, because the thread's loop ends only once it sees the request.
    InterlockedExchange(&m_nStopRequested, 1u);
    thread->Join();
    return 0;
}

void CRtThread::OnThreadInit() {}

IRtReactor* CRtThread::GetReactor() {
    return nullptr;
}

IRtEventQueue* CRtThread::GetEventQueue() {
    return nullptr;
}

IRtTimerQueue* CRtThread::GetTimerQueue() {
    return nullptr;
}

std::uint32_t CRtThread::GetThreadId() const {
    return LoadInterlocked(m_nThreadId);
}

bool CRtThread::IsStopRequested() const {
    return LoadInterlocked(m_nStopRequested) != 0;
}
