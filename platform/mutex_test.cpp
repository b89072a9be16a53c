/*
 * Checks both locks by probing them from a second thread while the test's own thread holds them
 * and after it lets go.
 */
#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace vantrel::platform {
namespace {

// try_lock from another thread, which must not own the lock.
template <typename Lock>
bool FreeForOtherThread(Lock& lock) {
    // The owner cannot probe for itself: its try_lock would succeed on a ReentrantLock and is
    // undefined on a held std::mutex.
    return std::async(std::launch::async,
                      [&] {
                          if (!lock.try_lock()) return false;
                          lock.unlock();
                          return true;
                      })
        .get();
}

TEST(MutexTest, ExcludesOtherThreadsWhileHeld) {
    Mutex mutex;
    {
        std::lock_guard<Mutex> hold(mutex);
        EXPECT_FALSE(FreeForOtherThread(mutex));
    }
    EXPECT_TRUE(FreeForOtherThread(mutex));
}

TEST(ReentrantLockTest, OwnerMayRetakeItAndItFreesOnLastUnlock) {
    ReentrantLock lock;
    lock.lock();
    ASSERT_TRUE(lock.try_lock());
    {
        // The third hold: the guard's end leaves two, the first unlock below leaves one, and the
        // second frees the lock.
        std::lock_guard<ReentrantLock> third(lock);
        EXPECT_FALSE(FreeForOtherThread(lock));
    }
    lock.unlock();
    EXPECT_FALSE(FreeForOtherThread(lock)) << "one lock() is still unmatched";
    lock.unlock();
    EXPECT_TRUE(FreeForOtherThread(lock));
}

}  // namespace
}  // namespace vantrel::platform
