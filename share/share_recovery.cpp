/*
 * Keeps the process-wide recovery switch and carries viewers' feedback to the engine. The feedback
 * functions take the public interface and cast it to CVideoShare, whose bool answers become result
 * codes here.
 */
#include "share/share_recovery.h"

#include <atomic>

#include "share/video_share_internal.h"

namespace vantrel::share {
namespace {

// Relaxed order is enough, as the flag publishes no other data.
std::atomic<bool> s_bRecovery{kDefaultRecovery};

}  // namespace

void SetRecovery(bool on) {
    s_bRecovery.store(on, std::memory_order_relaxed);
}

bool GetRecovery() {
    return s_bRecovery.load(std::memory_order_relaxed);
}

int RequestRecovery(IVideoEngineShare* engine, std::uint32_t keyId, std::uint32_t number) {
    // The cast gives null both for a null engine and for another implementation, so one test
    // covers both.
    auto* share = dynamic_cast<CVideoShare*>(engine);
    if (share == nullptr) return kVEResultRefused;
    return share->RequestRecovery({keyId, number}) ? 0 : kVEResultRefused;
}

int ConfirmReference(IVideoEngineShare* engine, std::uint32_t keyId, std::uint32_t number) {
    auto* share = dynamic_cast<CVideoShare*>(engine);
    if (share == nullptr) return kVEResultRefused;
    return share->ConfirmReference({keyId, number}) ? 0 : kVEResultRefused;
}

std::uint32_t RefusedRecoveryFeedback(IVideoEngineShare* engine) {
    auto* share = dynamic_cast<CVideoShare*>(engine);
    return share == nullptr ? 0 : share->RefusedRecoveryFeedback();
}

}  // namespace vantrel::share
