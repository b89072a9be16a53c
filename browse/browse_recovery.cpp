/*
 * Hands a host's request for recovery feedback on to the engine object behind the interface.
 */
#include "browse/browse_recovery.h"

#include "browse/video_browse_internal.h"

namespace vantrel::browse {

bool TakeRecoveryFeedback(IVideoEngineBrowse* engine, RecoveryFeedback* out) {
    if (engine == nullptr || out == nullptr) return false;
    // Gives null for any other implementation of the interface.
    auto* browse = dynamic_cast<CVideoBrowse*>(engine);
    if (browse == nullptr) return false;
    return browse->TakeRecoveryFeedback(*out);
}

}  // namespace vantrel::browse
