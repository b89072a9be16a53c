#pragma once
#include <cstdint>

#include "compat/RtMutex.h"
#include "compat/RtTimeValue.h"
#include "util/h/vantrel_export.h"

// Services a framework thread may offer. This library's threads offer none of
// them; the interfaces are only named here.
class IRtReactor;
class IRtEventQueue;
class IRtTimerQueue;

// Result codes of CRtThread.
enum : int {
    RT_ERROR_THREAD_STATE = 10012,   // Create on a running thread; Stop from inside it
    RT_ERROR_THREAD_CREATE = 10013,  // the platform thread could not be started
};

// The calling thread's id (the kernel's thread id), as CRtThreadManager::GetThreadSelfId.
VANTREL_API std::uint32_t RtGetCurrentThreadId();

// Process-wide thread services. The statics may be called from any thread.
class VANTREL_API CRtThreadManager {
public:
    enum TFlag : std::uint32_t {
        TF_NONE = 0,
        TF_JOINABLE = 1,  // Stop joins the thread (the only mode this library runs)
    };

    // The process-wide manager; never null, never destroyed.
    static CRtThreadManager* Instance();

    static int IsThreadEqual(std::uint32_t a, std::uint32_t b);  // 1 when equal, else 0
    static int IsEqualCurrentThread(std::uint32_t id);           // 1 for the calling thread
    static std::uint32_t GetThreadSelfId();

    // Stores the address of the manager's reference-control mutex in `mutex`.
    // The mutex lives as long as the process.
    void GetReferenceControlMutex(CRtMutexThread*& mutex);

private:
    CRtThreadManager() = default;
    CRtMutexThread m_ReferenceControlMutex;
};

// A framework thread. A derived class supplies OnThreadRun (slot 3); Create
// starts a platform thread that calls OnThreadInit and then OnThreadRun; Stop
// asks the thread to stop (IsStopRequested turns true) and joins it.
//
// Threads: Create and Stop come from the owner's thread; OnThreadInit and
// OnThreadRun run on the new thread. The owner must Stop a created thread
// before the derived object is destroyed (the destructor joins a forgotten
// thread, but by then the derived part is gone).
//
// The eight 32-bit fields follow the table pointer in this order. A copy takes
// the fields but not a running thread: a copy is never running.
class VANTREL_API CRtThread {
public:
    CRtThread() = default;
    // Copies the eight fields in order.
    CRtThread(const CRtThread& other);
    // Copies the first seven fields with plain stores and the eighth (the stop
    // request) with an interlocked exchange.
    CRtThread& operator=(const CRtThread& other);

    // Slot 0. Starts the thread; 0, RT_ERROR_THREAD_STATE when this object
    // already runs one, RT_ERROR_THREAD_CREATE when it cannot be started.
    virtual int Create(int type, CRtThreadManager::TFlag flag);
    // Slot 1. Requests a stop and waits for the thread to end, without a time
    // limit (`timeout` is accepted and not used). 0 also when nothing runs;
    // RT_ERROR_THREAD_STATE when called on the thread itself.
    virtual int Stop(CRtTimeValue* timeout);
    // Slot 2. Runs first on the new thread; does nothing by default.
    virtual void OnThreadInit();
    // Slot 3. The thread's work; should return once IsStopRequested is true.
    virtual void OnThreadRun() = 0;
    // Slots 4-6. Null: this library's threads have no reactor or queues.
    virtual IRtReactor* GetReactor();
    virtual IRtEventQueue* GetEventQueue();
    virtual IRtTimerQueue* GetTimerQueue();

    int GetThreadType() const { return static_cast<int>(m_nType); }
    CRtThreadManager::TFlag GetThreadFlag() const {
        return static_cast<CRtThreadManager::TFlag>(m_nFlag);
    }
    // Id of the running (or last run) thread; 0 before the thread has started.
    std::uint32_t GetThreadId() const;
    bool IsStopRequested() const;

protected:
    // Slot 7.
    virtual ~CRtThread();

private:
    static void Entry(void* argument);

    std::uint32_t m_nType = 0;
    std::uint32_t m_nFlag = 0;
    std::uint32_t m_nThreadId = 0;  // written by the new thread (interlocked)
    std::uint32_t m_nCreateCount = 0;
    std::uint32_t m_nReserved4 = 0;
    std::uint32_t m_nReserved5 = 0;
    std::uint32_t m_nReserved6 = 0;
    std::uint32_t m_nStopRequested = 0;  // written by interlocked exchange only
};
