#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"
#include "util/h/vantrel_results.h"

// Host settings of the viewing engine, process-wide. The setters and getters
// may be called from any thread at any time. A viewing engine reads both when
// it is made and at every accepted VEBrowseBegin: a change takes effect at the
// next VEBrowseBegin, and a running session keeps what it began with.
namespace vantrel::browse {

constexpr std::uint32_t kDefaultPresentationIntervalMs = 100;
constexpr std::uint32_t kMaxPresentationIntervalMs = 1000;
constexpr std::uint32_t kDefaultFrameQueueLimit = 16u * 1024u * 1024u;
// One whole frame of the longest kind a viewer assembles.
constexpr std::uint32_t kMinFrameQueueLimit = 1048576;

// The least time between two OnPictureReady calls, 0 to 1000 ms; 0 presents
// every decoded picture at once. Frames are decoded as they come whatever the
// interval; a picture decoded within the interval is presented when it ends
// (only the newest one). 0 accepted; kVEResultRefused (10001) out of range, setting kept.
VANTREL_API int SetPresentationInterval(std::uint32_t milliseconds);
VANTREL_API std::uint32_t GetPresentationInterval();

// The most frame bytes that wait for the render thread, at least
// kMinFrameQueueLimit. When a predicted frame would pass it, the waiting
// frames are dropped and predicted frames refused until the next key frame;
// a key frame is always taken. 0 accepted; kVEResultRefused (10001) below the minimum, setting
// kept.
VANTREL_API int SetFrameQueueLimit(std::uint32_t bytes);
VANTREL_API std::uint32_t GetFrameQueueLimit();

}  // namespace vantrel::browse
