#pragma once
#include <cstdint>

#include "platform/handle_event.h"

// What a capture source can promise about a still screen, so that the sharing
// engine need not capture a picture nothing can have changed. Optional: a
// source without it is captured at the frame rate as before. Inside the
// library only.

// A still screen's promise: until `handle` is ready or `maxWaitMs` have passed
// (kWaitInfinite: no limit), a capture would deliver the last picture again,
// unchanged, pointer and all. kNoWaitHandle: only the time ends it.
struct CaptureQuietUntil {
    vantrel::platform::WaitHandle handle = vantrel::platform::kNoWaitHandle;
    std::uint32_t maxWaitMs = vantrel::platform::kWaitInfinite;
};

class ICaptureQuiet {
public:
    // Asked by the thread that captures, between captures; it may read what
    // the source's connection has already sent (and keeps that for the next
    // capture). true with `until` filled in: the promise holds from now on;
    // the caller may wait for the handle or the time instead of capturing,
    // and asks again afterwards. false: no promise (not recording, something
    // changed or may have, the backend cannot tell): capture as usual.
    virtual bool QuietUntil(CaptureQuietUntil& until) = 0;

protected:
    ~ICaptureQuiet() = default;
};
