#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"
#include "util/h/vantrel_results.h"

class IVideoEngineShare;

// Recovery by reference, sharing side: what the viewers' engines say
// (browse/browse_recovery.h), carried here by the host through its session.
namespace vantrel::share {

// Host setting, process-wide, any thread, read at each VEShareBegin (when the
// encoder is set up): true codes the stream so that it can recover by
// reference (long-term references; the encoder's camera mode, which codes
// screens at more bytes than its screen mode, and no refinement). Off by
// default: a recovery request then asks for a key frame.
constexpr bool kDefaultRecovery = false;
VANTREL_API void SetRecovery(bool on);
VANTREL_API bool GetRecovery();

// A viewer decoded every frame up to the one named (`keyId`, `number`: the
// codec's numbering, as browse::RecoveryFrameName) whole and lost one after
// it: the next frame is coded from the newest reference the viewer confirmed,
// or is a key frame when there is none. Any thread. kVEResultSuccess (0) when
// taken; kVEResultRefused (10001), changing nothing and counted, for a frame
// the engine never sent since its last key frames (or no encoder), and for a
// null engine or one not made by this library.
VANTREL_API int RequestRecovery(IVideoEngineShare* engine, std::uint32_t keyId,
                                std::uint32_t number);

// A viewer holds the frame named, which came marked as a long-term reference.
// Results as RequestRecovery (refused also while recovery is off).
VANTREL_API int ConfirmReference(IVideoEngineShare* engine, std::uint32_t keyId,
                                 std::uint32_t number);

// Requests and confirmations refused since the engine was made; 0 for a null
// engine or one not made by this library.
VANTREL_API std::uint32_t RefusedRecoveryFeedback(IVideoEngineShare* engine);

}  // namespace vantrel::share
