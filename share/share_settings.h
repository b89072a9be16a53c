#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"

// Host settings of the sharing engine, process-wide. The setter and getter
// may be called from any thread at any time. A sharing engine reads them when
// it is made and at every VEShareBegin that gets past its refusals: a change
// takes effect at the next VEShareBegin, and a running share keeps what it
// began with.
namespace vantrel::share {

constexpr bool kDefaultLoadLimit = true;

// The machine-load rule. On (the default): while the processors' average load
// over the last 5 seconds is at least 80 %, the engine captures one frame per
// second, and it goes back to the rate of VEShareBegin once that average falls
// below 20 %. Off: the rate of VEShareBegin holds whatever the load.
VANTREL_API void SetLoadLimit(bool on);
VANTREL_API bool GetLoadLimit();

constexpr bool kDefaultRefinement = true;
constexpr int kDefaultRefinementSettleMs = 500;

// Refinement of still regions. On (the default): a 16 x 16 block of the
// screen that has not changed for the settle time since it was last sent is
// sent once more at a finer quantiser, a part of the screen per frame after
// the changes of that frame, so that still text turns sharp; a still screen
// then costs nothing. The settle time counts in captured frames at the rate
// of VEShareBegin. At 4 frames a second or fewer the refinement is coarser
// (4 quantiser steps finer than the share's instead of 20) and half the
// screen per frame, so that it does not outweigh the changes, which cost far
// fewer bytes at such rates. With refinement on, key frames are sent 8 steps
// finer than the share's quantiser. Off: every block is sent at the share's
// quantiser only.
// Both take effect when the engine next sets up its encoder for the screen:
// at the next VEShareBegin, or when the screen's size changes.
VANTREL_API void SetRefinement(bool on);
VANTREL_API bool GetRefinement();
// Milliseconds, clamped to 0 .. 60000.
VANTREL_API void SetRefinementSettleMs(int ms);
VANTREL_API int GetRefinementSettleMs();

constexpr std::uint32_t kDefaultKeyFrameIntervalMs = 0;
// Periodic refresh. Above 0: the engine codes a key frame (with the screen
// description in front, as a key-frame request does) whenever the last one
// is that many milliseconds old by the next capture, so that a receiver that
// sends no request (a late joiner, a receiver behind a one-way link) gets a
// whole picture within the interval. Key frames for requests count: they
// restart the interval. 0 (the default): key frames only when asked for.
VANTREL_API void SetKeyFrameInterval(std::uint32_t ms);
VANTREL_API std::uint32_t GetKeyFrameInterval();

constexpr std::uint32_t kDefaultMaxBitrateKbps = 0;
constexpr std::uint32_t kMinMaxBitrateKbps = 16;
// A bitrate ceiling, in kilobits (1000 bits) a second. Above 0: the engine
// keeps the bytes it hands its data sink within any 1 s window under the
// ceiling: it codes delta frames, refinement and key frames coarser as the
// window fills, and holds captures back (a lower frame rate) while the window
// has no room. 0 (the default): no ceiling, and the stream is what it is
// without this setting. Values from 1 to kMinMaxBitrateKbps - 1 count as
// kMinMaxBitrateKbps. Takes effect at the next VEShareBegin.
VANTREL_API void SetMaxBitrate(std::uint32_t kbps);
VANTREL_API std::uint32_t GetMaxBitrate();

// What the receivers say they can take, in bits a second; 0 (the default):
// nothing said. The host passes on what its transport learns (for RTP,
// vantrel::rtp::CShareRtpAdaptor::ReceiverCeilingBps from REMB and
// receiver-report loss). Unlike the settings above, a running share reads it
// before every capture: its ceiling is the lower of this and SetMaxBitrate's,
// so it follows the receivers down and back up.
VANTREL_API void SetReceiverBitrate(std::uint32_t bitsPerSecond);
VANTREL_API std::uint32_t GetReceiverBitrate();

}  // namespace vantrel::share
