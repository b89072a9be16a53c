#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"

class IVideoEngineBrowse;

// Recovery by reference, viewing side: what a viewing engine has for the
// sharing side, which the host carries there through its session (see
// share/share_recovery.h for the other end). A host that never asks gets the
// engine's behaviour without recovery; key-frame requests are unchanged.
namespace vantrel::browse {

// A frame of the sender's stream, by the codec's numbering (the key frame it
// follows and its number since).
struct RecoveryFrameName {
    std::uint32_t keyId = 0;
    std::uint32_t number = 0;
};

struct RecoveryFeedback {
    // A frame did not decode whole since `lastGood` did: ask the sender to code
    // the next frame from what the viewer holds. Set again by every frame that
    // does not decode until one does.
    bool recover = false;
    RecoveryFrameName lastGood;
    // The sender's frame of this name decoded whole and was marked as a
    // long-term reference: confirm it, so the sender may recover from it.
    bool confirm = false;
    RecoveryFrameName confirmed;
};

// Takes what waits for the sender and clears it: true when something does.
// false, and *out untouched, when nothing waits, or for a null argument or an
// engine not made by this library. Any thread; what the render thread notes
// between two calls is merged (the newest last good frame, the newest reference).
VANTREL_API bool TakeRecoveryFeedback(IVideoEngineBrowse* engine, RecoveryFeedback* out);

}  // namespace vantrel::browse
