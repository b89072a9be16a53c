#include "platform/thread.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
// <windows.h> names CreateEventA/W through a macro of the platform's function name.
#undef CreateEvent
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/event.h"

namespace vantrel::platform {
namespace {

struct Job {
    std::atomic<int> runs{0};
    std::uint32_t threadId = 0;
    int result = 0;
};

void RunJob(void* argument) {
    auto* job = static_cast<Job*>(argument);
    job->threadId = CurrentThreadId();
    job->result = 42;
    job->runs.fetch_add(1);
}

TEST(ThreadTest, RunsEntryOnceWithItsArgumentAndJoinWaitsForIt) {
    Job job;
    auto thread = CreateThread(&RunJob, &job);
    ASSERT_NE(thread, nullptr);
    thread->Join();
    // Plain fields written by the thread are visible after Join.
    EXPECT_EQ(job.result, 42);
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_NE(job.threadId, 0u);
    EXPECT_NE(job.threadId, CurrentThreadId());
    thread->Join();  // A second Join returns at once.
}

TEST(ThreadTest, DestroyingAnUnjoinedHandleJoins) {
    Job job;
    CreateThread(&RunJob, &job).reset();
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_EQ(job.result, 42);
}

TEST(ThreadTest, RefusesNullEntry) {
    EXPECT_EQ(CreateThread(nullptr, nullptr), nullptr);
}

// Lets the threads go on only once all have started, so that their ids are
// taken while all are alive. The platform's own event, not std::latch: the
// latch's waits sometimes never return on threads from _beginthreadex in the
// mingw-w64 runtime under wine.
struct StartGate {
    std::atomic<int> waiting;
    std::unique_ptr<Event> allStarted =
        vantrel::platform::CreateEvent(Event::Mode::kManualReset, false);
};

struct IdJob {
    StartGate* gate;
    std::uint32_t threadId = 0;
    bool allSeen = false;
};

void RecordIdWhileAllAlive(void* argument) {
    auto* job = static_cast<IdJob*>(argument);
    job->threadId = CurrentThreadId();
    if (--job->gate->waiting == 0) job->gate->allStarted->Set();
    job->allSeen = job->gate->allStarted->Wait(60000);
}

TEST(ThreadTest, ThreadIdsAreKernelIdsAndDistinctAmongLiveThreads) {
#if defined(_WIN32)
    EXPECT_EQ(CurrentThreadId(), static_cast<std::uint32_t>(::GetCurrentThreadId()));
#else
    // The main thread's kernel id is the process id.
    EXPECT_EQ(CurrentThreadId(), static_cast<std::uint32_t>(getpid()));
#endif

    constexpr int kThreads = 4;
    StartGate gate{kThreads};
    ASSERT_NE(gate.allStarted, nullptr);
    std::vector<IdJob> jobs(kThreads, IdJob{&gate});
    std::vector<std::unique_ptr<Thread>> threads;
    for (auto& job : jobs) {
        threads.push_back(CreateThread(&RecordIdWhileAllAlive, &job));
        ASSERT_NE(threads.back(), nullptr);
    }
    for (auto& thread : threads) thread->Join();
    std::set<std::uint32_t> ids{CurrentThreadId()};
    for (const auto& job : jobs) {
        EXPECT_TRUE(job.allSeen);
        ids.insert(job.threadId);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads + 1));
}

TEST(TickCountTest, AdvancesAtLeastBySleptTime) {
    const std::uint32_t before = GetTickCount();
    SleepMs(50);
    const std::uint32_t elapsed = GetTickCount() - before;
    // Both readings may lie up to one step of the count behind the time.
    EXPECT_GE(elapsed + kTickStepMs, 50u);
    EXPECT_LT(elapsed, 60'000u);  // Sanity: milliseconds, not micro- or nanoseconds.
}

}  // namespace
}  // namespace vantrel::platform
