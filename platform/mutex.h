#pragma once
#include <mutex>

// Locks. Both meet BasicLockable, so std::lock_guard and std::unique_lock work.
namespace vantrel::platform {

// Not re-entrant: the owner must not take it again.
class Mutex {
public:
    void lock() { m_csLock.lock(); }
    void unlock() { m_csLock.unlock(); }
    bool try_lock() { return m_csLock.try_lock(); }

private:
    std::mutex m_csLock;
};

// Re-entrant: a thread that holds it may take it again; it is released when
// every lock() has been matched by an unlock().
class ReentrantLock {
public:
    void lock() { m_csLock.lock(); }
    void unlock() { m_csLock.unlock(); }
    bool try_lock() { return m_csLock.try_lock(); }

private:
    std::recursive_mutex m_csLock;
};

}  // namespace vantrel::platform
