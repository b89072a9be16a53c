/*
 * Holds two process-wide numbers that the setters check against a limit before storing, so the
 * getters return only defaults or accepted values.
 */
#include "browse/browse_settings.h"

#include <atomic>

namespace vantrel::browse {
namespace {

// Relaxed order is enough here: each value stands alone and publishes no other data.
std::atomic<std::uint32_t> s_nPresentationIntervalMs{kDefaultPresentationIntervalMs};
std::atomic<std::uint32_t> s_nFrameQueueLimit{kDefaultFrameQueueLimit};

}  // namespace

int SetPresentationInterval(std::uint32_t milliseconds) {
    if (milliseconds > kMaxPresentationIntervalMs) return kVEResultRefused;
    s_nPresentationIntervalMs.store(milliseconds, std::memory_order_relaxed);
    return 0;
}

std::uint32_t GetPresentationInterval() {
    return s_nPresentationIntervalMs.load(std::memory_order_relaxed);
}

int SetFrameQueueLimit(std::uint32_t bytes) {
    // Only a lower bound: 1048576 is accepted, 1048575 refused.
    if (bytes < kMinFrameQueueLimit) return kVEResultRefused;
    s_nFrameQueueLimit.store(bytes, std::memory_order_relaxed);
    return 0;
}

std::uint32_t GetFrameQueueLimit() {
    return s_nFrameQueueLimit.load(std::memory_order_relaxed);
}

}  // namespace vantrel::browse
