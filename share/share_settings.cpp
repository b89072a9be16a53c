/*
 * Holds the sharing engine's host settings as process-wide atomics, one per value, each behind a
 * setter and a getter. Two setters adjust what they are given before storing it, so their getters
 * return the value in force, not the one passed in.
 */
#include "share/share_settings.h"

#include <algorithm>
#include <atomic>

namespace vantrel::share {
namespace {

// Each value stands alone under relaxed order: a thread reading two settings may see one change
// without the other.
std::atomic<bool> s_bLoadLimit{kDefaultLoadLimit};
std::atomic<bool> s_bRefinement{kDefaultRefinement};
std::atomic<int> s_nRefinementSettleMs{kDefaultRefinementSettleMs};
std::atomic<std::uint32_t> s_nKeyFrameIntervalMs{kDefaultKeyFrameIntervalMs};
std::atomic<std::uint32_t> s_nMaxBitrateKbps{kDefaultMaxBitrateKbps};
std::atomic<std::uint32_t> s_nReceiverBps{0};

}  // namespace

void SetLoadLimit(bool on) {
    s_bLoadLimit.store(on, std::memory_order_relaxed);
}

bool GetLoadLimit() {
    return s_bLoadLimit.load(std::memory_order_relaxed);
}

void SetRefinement(bool on) {
    s_bRefinement.store(on, std::memory_order_relaxed);
}

bool GetRefinement() {
    return s_bRefinement.load(std::memory_order_relaxed);
}

void SetRefinementSettleMs(int ms) {
    // Out-of-range values are pulled to the nearer end: -5 is stored as 0, 90000 as 60000.
    s_nRefinementSettleMs.store(std::clamp(ms, 0, 60000), std::memory_order_relaxed);
}

int GetRefinementSettleMs() {
    return s_nRefinementSettleMs.load(std::memory_order_relaxed);
}

void SetKeyFrameInterval(std::uint32_t ms) {
    s_nKeyFrameIntervalMs.store(ms, std::memory_order_relaxed);
}

std::uint32_t GetKeyFrameInterval() {
    return s_nKeyFrameIntervalMs.load(std::memory_order_relaxed);
}

void SetMaxBitrate(std::uint32_t kbps) {
    // 0 must bypass the minimum, as it means no ceiling: 5 becomes 16, 500 stays 500.
    s_nMaxBitrateKbps.store(kbps == 0 ? 0 : std::max(kbps, kMinMaxBitrateKbps),
                            std::memory_order_relaxed);
}

std::uint32_t GetMaxBitrate() {
    return s_nMaxBitrateKbps.load(std::memory_order_relaxed);
}

void SetReceiverBitrate(std::uint32_t bitsPerSecond) {
    // Stored as given, in bits rather than SetMaxBitrate's kilobits: 64000 here equals 64 there.
    s_nReceiverBps.store(bitsPerSecond, std::memory_order_relaxed);
}

std::uint32_t GetReceiverBitrate() {
    return s_nReceiverBps.load(std::memory_order_relaxed);
}

}  // namespace vantrel::share
