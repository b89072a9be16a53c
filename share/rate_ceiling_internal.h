#pragma once
#include <cstdint>
#include <deque>

#include "platform/mutex.h"

// The sharing engine's bitrate ceiling: keeps the bytes handed to the data
// sink within any 1 s window under a ceiling, by choosing how much coarser
// each frame is coded (IVideoEncoder::SetQpRaise) and by holding captures
// back while the window has no room. Times are a Clock's milliseconds
// (unsigned, wrapping); sizes are bytes.
//
// Each frame's size is predicted from what was sent before: a key frame from
// the last key frame, a delta frame from the share of the picture that
// changed and what a changed picture cost per area, the refinement an
// encoder may add to any delta frame from the frames of refinement alone;
// each scaled by 2^(-raise / 6), as an H.264 frame roughly halves for six
// quantiser steps. A frame may take what is left of the window, and a delta
// frame no more than a frame's share of the ceiling at the share's rate, of
// which refinement riding on a change gets a quarter; each raise is the
// smallest that fits, up to the coarsest quantiser. The predictions start
// high (a delta frame as a key frame of its area) and learn from every frame.
//
// Threads: every call may come from any thread; they are serialised by m_cs.
class CRateCeiling {
public:
    static constexpr std::uint32_t kWindowMs = 1000;

    // IVideoEncoder::SetQpRaise's steps.
    struct Raise {
        int delta = 0;
        int key = 0;
        int refine = 0;
        bool operator==(const Raise&) const = default;
    };

    // A share begins: the host's ceiling (bits a second; 0: none), the
    // share's quantiser and frame rate. Forgets the window and the sizes
    // learnt, keeps the receivers' ceiling.
    void Start(std::uint32_t hostBps, int quality, std::uint32_t frameRate);
    // The picture's size, for the first key frame's prediction.
    void SetPictureSize(int width, int height);
    // The encoder codes key frames this many steps finer than the share's
    // quantiser (IVideoEncoder::KeyQpFiner): the key raise counts from there.
    void SetKeyFiner(int steps);
    // The receivers' ceiling (bits a second; 0: none).
    void SetReceiverBps(std::uint32_t bps);
    // The ceiling in force, the lower of the two; 0: none.
    std::uint32_t CeilingBps() const;

    // Before a capture at `nowMs`: false while the window cannot take the
    // smallest frame expected next (`keyPending`: a key frame), so the capture
    // waits. Always true without a ceiling.
    bool MayCapture(std::uint32_t nowMs, bool keyPending);
    // Before encoding a frame at `nowMs` whose changed rectangles cover
    // `changedShare` (0..1) of the picture: the raise for it. {0, 0} without
    // a ceiling.
    Raise RaiseFor(std::uint32_t nowMs, double changedShare);
    // A frame of `bytes` went to the sink at `nowMs`, coded with `raise`
    // (as RaiseFor gave for it) and `changedShare`.
    void OnSent(std::uint32_t nowMs, std::uint32_t bytes, bool key, Raise raise,
                double changedShare);

    // For tests and the engine's log: bytes within the window ending at
    // `nowMs`, and captures held back since Start.
    std::uint64_t WindowBytes(std::uint32_t nowMs);
    std::uint32_t CapturesHeld() const;

private:
    struct Sent {
        std::uint32_t atMs;
        std::uint32_t bytes;
    };
    std::uint32_t CeilingLocked() const;
    // Drops what left the window ending at `nowMs`; returns what stays.
    std::uint64_t TrimLocked(std::uint32_t nowMs);
    int MaxRaiseLocked() const;

    mutable vantrel::platform::Mutex m_cs;
    // Guarded by m_cs, like every member below it.
    std::uint32_t m_nHostBps = 0;
    std::uint32_t m_nReceiverBps = 0;
    int m_nQuality = 37;
    std::uint32_t m_nFrameRate = 1;
    int m_nKeyFiner = 0;
    std::deque<Sent> m_Sent;  // within the window, oldest first
    std::uint64_t m_nWindowBytes = 0;
    // Predicted bytes at raise 0: a key frame (at the share's quantiser, not
    // the encoder's finer one), a delta frame per share of the picture
    // changed, a frame of refinement alone; and the last delta frame.
    double m_fKeyAt0 = 0;
    double m_fDeltaPerShareAt0 = 0;
    double m_fRefineAt0 = 0;
    double m_fLastDelta = 0;
    std::uint32_t m_nCapturesHeld = 0;
};
