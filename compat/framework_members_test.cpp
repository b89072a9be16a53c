/*
 * Exercises the compat threading, stop-flag, event and record classes through their public calls,
 * and CRtThread also through its raw bytes. Where a second thread is needed just for a result, a
 * temporary std::thread writes a local and is joined in the same statement, so the read that
 * follows needs no lock. The CRtThread tests instead subclass it: the run loop announces itself
 * under a mutex and spins until a stop is requested, so the order is Create, WaitRunning, Stop.
 * Copies are checked against their sources to show which state travels with an assignment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "compat/RtDataBlockNoMalloc.h"
#include "compat/RtEvent.h"
#include "compat/RtMutex.h"
#include "compat/RtStopFlag.h"
#include "compat/RtThread.h"
#include "testsupport/log_capture.h"

namespace {

using vantrel::testing::LogCapture;

// ---------------------------------------------------------------------------
// Thread identity

TEST(ThreadIdentityTest, SelfIdAgreesEverywhereOnOneThread) {
    const std::uint32_t self = CRtThreadManager::GetThreadSelfId();
    EXPECT_NE(self, 0u);
    EXPECT_EQ(RtGetCurrentThreadId(), self);
    EXPECT_EQ(CRtThreadManager::IsEqualCurrentThread(self), 1);
    EXPECT_EQ(CRtThreadManager::IsThreadEqual(self, self), 1);
    EXPECT_EQ(CRtThreadManager::IsThreadEqual(self, self + 1), 0);

    std::uint32_t other = 0;
    // Starts at -1, which is neither answer, so the check for 0 cannot pass unless the lambda
    // stored a result.
    int otherSeesMain = -1;
    std::thread([&] {
        other = CRtThreadManager::GetThreadSelfId();
        otherSeesMain = CRtThreadManager::IsEqualCurrentThread(self);
    }).join();
    EXPECT_NE(other, self);
    EXPECT_EQ(otherSeesMain, 0);
    EXPECT_EQ(CRtThreadManager::IsEqualCurrentThread(other), 0);
}

TEST(ThreadManagerTest, ReferenceControlMutexIsOneLockableObject) {
    CRtMutexThread* first = nullptr;
    CRtMutexThread* second = nullptr;
    CRtThreadManager::Instance()->GetReferenceControlMutex(first);
    CRtThreadManager::Instance()->GetReferenceControlMutex(second);
    ASSERT_NE(first, nullptr);
    // Both calls must yield the same address; with two different mutexes, callers would not
    // exclude each other.
    EXPECT_EQ(first, second);
    std::lock_guard<CRtMutexThread> lock(*first);
}

TEST(MutexTest, CriticalSectionIsRecursivePthreadMutex) {
    CRtMutexThread mutex;
    RT_CRITICAL_SECTION& section = mutex.GetMutexType();
    EXPECT_EQ(&section, &mutex.GetMutexType());
    ASSERT_EQ(mutex.Lock(), 0);
    EXPECT_EQ(pthread_mutex_trylock(&section), 0);  // re-entrant for the owner
    // Gives back the inner hold, so the other thread below is kept out by the single outer Lock,
    // and the final UnLock leaves the mutex free.
    EXPECT_EQ(pthread_mutex_unlock(&section), 0);
    int otherTry = -1;
    // A try-lock returns at once when the mutex is held; a blocking lock here would deadlock,
    // because this thread waits in join while holding it.
    std::thread([&] { otherTry = pthread_mutex_trylock(&section); }).join();
    EXPECT_NE(otherTry, 0);
    EXPECT_EQ(mutex.UnLock(), 0);
}

// ---------------------------------------------------------------------------
// Stop flag

TEST(StopFlagTest, StartsStoppedAndAssignmentCopiesFlagAndOwner) {
    // Created before the flags so that it sees their messages from the start.
    LogCapture log;
    CRtStopFlag flag;
    EXPECT_EQ(flag.IsFlagStopped(), 1);
    EXPECT_EQ(flag.GetOwnerThreadId(), RtGetCurrentThreadId());
    EXPECT_TRUE(log.Lines().empty());

    // A flag made on another thread belongs to that thread; assigning it
    // takes its owner along.
    CRtStopFlag foreign;
    std::thread([&] { foreign = CRtStopFlag(); }).join();
    EXPECT_NE(foreign.GetOwnerThreadId(), RtGetCurrentThreadId());
    EXPECT_EQ(foreign.IsFlagStopped(), 1);  // still answers, and reports the thread
    // Exactly one message: the IsFlagStopped call reports, while reading the owner and assigning
    // from the other thread add none.
    ASSERT_EQ(log.Count("CRtEnsureSingleThread::EnsureSingleThread, wrong thread. owner="), 1);

    CRtStopFlag copy;
    copy = foreign;
    EXPECT_EQ(copy.GetOwnerThreadId(), foreign.GetOwnerThreadId());
    CRtEnsureSingleThread check;
    EXPECT_EQ(check.EnsureSingleThread(), 1);
    // The assignment replaces the owner, so the same call on the same thread changes from 1 to 0.
    check = foreign;
    EXPECT_EQ(check.EnsureSingleThread(), 0);
}

// ---------------------------------------------------------------------------
// CRtThread

// Records what ran where; its run loop ends when a stop is requested.
class RecordingThread : public CRtThread {
public:
    // Has to be spelled out, because declaring a copy constructor suppresses the implicit default
    // one.
    RecordingThread() = default;
    // Copy the thread's fields only; the recording state stays each object's own.
    RecordingThread(const RecordingThread& other) : CRtThread(other) {}
    // Written by hand because the mutex, condition variable and atomic members cannot be assigned.
    RecordingThread& operator=(const RecordingThread& other) {
        CRtThread::operator=(other);
        return *this;
    }
    void OnThreadInit() override { initThread = RtGetCurrentThreadId(); }
    // Sets both flags in one locked step, so a waiter that sees running also finds runAfterInit
    // settled. The comparison holds only if OnThreadInit already ran on this same thread;
    // otherwise initThread is still 0 or another id.
    void OnThreadRun() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            running = true;
            runAfterInit = initThread == RtGetCurrentThreadId();
        }
        changed.notify_all();
        while (!IsStopRequested()) std::this_thread::yield();
    }
    // Returns false if the loop has not started within 10 seconds. The predicate handles a thread
    // that started before the wait as well as spurious wake-ups.
    bool WaitRunning() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running; });
    }
    ~RecordingThread() override = default;

    std::mutex mutex;
    std::condition_variable changed;
    // Atomic because a test reads it without taking the mutex.
    std::atomic<std::uint32_t> initThread{0};
    bool running = false;       // Guarded by mutex.
    bool runAfterInit = false;  // Guarded by mutex.
};

// The eight 32-bit fields after the table pointer.
std::string Fields(const CRtThread& thread) {
    // Stops the build if the layout changes; with 8-byte pointers the object must be 8 + 32 = 40
    // bytes. The explicit length below keeps zero bytes in the string.
    static_assert(sizeof(CRtThread) == sizeof(void*) + 8 * sizeof(std::uint32_t));
    return std::string(reinterpret_cast<const char*>(&thread) + sizeof(void*),
                       8 * sizeof(std::uint32_t));
}

TEST(ThreadTest, CreateRunsInitThenRunAndStopJoins) {
    RecordingThread thread;
    ASSERT_EQ(thread.Create(7, CRtThreadManager::TF_JOINABLE), 0);
    ASSERT_TRUE(thread.WaitRunning());
    // WaitRunning has returned, so this second Create meets a thread that is certainly running and
    // must be refused.
    EXPECT_EQ(thread.Create(7, CRtThreadManager::TF_JOINABLE), RT_ERROR_THREAD_STATE);
    EXPECT_EQ(thread.GetThreadType(), 7);
    EXPECT_EQ(thread.GetThreadFlag(), CRtThreadManager::TF_JOINABLE);
    EXPECT_NE(thread.GetThreadId(), RtGetCurrentThreadId());
    EXPECT_EQ(thread.GetThreadId(), thread.initThread.load());
    EXPECT_EQ(thread.GetReactor(), nullptr);
    EXPECT_EQ(thread.GetEventQueue(), nullptr);
    EXPECT_EQ(thread.GetTimerQueue(), nullptr);

    EXPECT_EQ(thread.Stop(nullptr), 0);
    EXPECT_TRUE(thread.IsStopRequested());
    EXPECT_EQ(thread.Stop(nullptr), 0);  // nothing runs any more
    std::lock_guard<std::mutex> lock(thread.mutex);
    EXPECT_TRUE(thread.runAfterInit);
}

TEST(ThreadTest, CopyAndAssignmentTakeAllEightFields) {
    RecordingThread source;
    ASSERT_EQ(source.Create(3, CRtThreadManager::TF_JOINABLE), 0);
    ASSERT_TRUE(source.WaitRunning());
    // Stopping first also means no running thread can alter the fields while their bytes are
    // compared.
    ASSERT_EQ(source.Stop(nullptr), 0);  // sets the eighth field

    RecordingThread assigned;
    // Shows the objects differ beforehand, so the equality below must come from the assignment.
    ASSERT_NE(Fields(assigned), Fields(source));
    assigned = source;
    EXPECT_EQ(Fields(assigned), Fields(source));
    EXPECT_TRUE(assigned.IsStopRequested());
    EXPECT_EQ(assigned.GetThreadType(), 3);

    RecordingThread copied(source);
    EXPECT_EQ(Fields(copied), Fields(source));
    // The copy does not own the source's (finished) thread.
    EXPECT_EQ(copied.Stop(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Events and plain records

class CountingSignalStop : public CRtSignalStop {
public:
    explicit CountingSignalStop(int* destroyed) : m_pDestroyed(destroyed) {}
    ~CountingSignalStop() override { ++*m_pDestroyed; }

private:
    // Points at the test's counter, which must outlive the event; the count has to live outside
    // the object to be readable after its destruction.
    int* m_pDestroyed;
};

TEST(EventTest, SignalStopFiresCopiesAndDestroysItself) {
    int destroyed = 0;
    auto* event = new CountingSignalStop(&destroyed);
    EXPECT_FALSE(event->IsSignalled());
    // Taken before the event fires, so it must still be unsignalled afterwards: a copy holds its
    // own state.
    CRtSignalStop unfired(*event);
    EXPECT_EQ(event->OnEventFire(), 0);
    EXPECT_TRUE(event->IsSignalled());

    CRtSignalStop copy(*event);
    EXPECT_TRUE(copy.IsSignalled());
    EXPECT_FALSE(unfired.IsSignalled());
    unfired = copy;
    EXPECT_TRUE(unfired.IsSignalled());

    IRtEvent* asEvent = event;
    // The event deletes itself here, so the test has no delete and must not use either pointer
    // afterwards. A count of 1 shows the derived destructor ran once through the interface.
    asEvent->OnDestorySelf();
    EXPECT_EQ(destroyed, 1);
}

TEST(PlainRecordTest, DataBlockNoMallocAssignmentCopiesFourWords) {
    static_assert(sizeof(CRtDataBlockNoMalloc) == 4 * sizeof(std::uint32_t));
    // Two of the values have the top bit set, so the copy is checked across the full 32-bit width.
    const CRtDataBlockNoMalloc source(1, 0xffffffffu, 3, 0x80000000u);
    CRtDataBlockNoMalloc target;
    CRtDataBlockNoMalloc& result = (target = source);
    EXPECT_EQ(&result, &target);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(target.GetField(i), source.GetField(i)) << i;
}

}  // namespace
