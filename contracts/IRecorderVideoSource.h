#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"

// Screen description handed to IRecorderVideoSink::OnScreenInfo. 12 bytes.
struct RecorderScreenInfo {
    std::uint32_t nReserved;      // not read by the engines
    std::uint16_t nWidth;         // pixels
    std::uint16_t nHeight;        // pixels
    std::uint16_t nBitsPerPixel;  // 24 or 32
    std::uint16_t nReserved2;     // not read by the engines
};
static_assert(sizeof(RecorderScreenInfo) == 12);

// A rectangle of a picture in pixels, origin top left.
struct RecorderRect {
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
};

// One captured picture handed to IRecorderVideoSink::OnFrame; valid only during
// the call. The engines read only pPicture and the changed rectangles.
struct RecorderFrame {
    const unsigned char*
        pPicture;             // format of the last RecorderScreenInfo (contracts/picture_format.h)
    std::uint32_t nLength;    // stride * height
    std::uint32_t nSequence;  // frame counter of the recording, from 0
    std::uint64_t nCaptureTimeUs;  // steady-clock time the picture was taken, microseconds
    // What changed since the previous picture delivered to this sink, where the
    // source knows it: nChangedRects rectangles inside the picture, valid during
    // the call. Null: not known, the whole picture may have changed (always so
    // for the first picture after an OnScreenInfo). Non-null with 0 rectangles:
    // nothing changed.
    const RecorderRect* pChangedRects = nullptr;
    std::uint32_t nChangedRects = 0;
};

// Implemented by the capture source's user (the sharing engine). Called on the
// thread that calls CaptureFrame, one call at a time, never after EndRecord
// returns.
class IRecorderVideoSink {
public:
    // Reserved for source events; this source never calls it.
    virtual void OnSourceEvent(std::uint32_t a, std::uint32_t b) = 0;
    // Before the first OnFrame and again whenever size or depth changes.
    virtual void OnScreenInfo(const RecorderScreenInfo* info, std::uint32_t value) = 0;
    virtual void OnFrame(const RecorderFrame* frame) = 0;

protected:
    ~IRecorderVideoSink() = default;
};

// The process-wide screen capture source.
class VANTREL_API IRecorderVideoSource {
public:
    // The process-wide source (the arguments are 0): made by the first Create,
    // the same object for every later one, null only when it cannot be
    // allocated. Destroy(0) destroys it; the caller ends recording first. Which
    // backend it captures from is chosen with capture/quimbro.h and
    // takes effect at Initialize.
    static IRecorderVideoSource* Create(int reserved1, int reserved2);
    static void Destroy(int reserved);

    // Opens the chosen backend (the X11 display: fails when there is none) and
    // keeps `sink` (not owned; must stay valid until EndRecord has returned or
    // the source is destroyed) for pictures of `bitsPerPixel` (24 or 32). Ends a
    // recording still running. 0 success, nonzero failure (logged).
    virtual int Initialize(IRecorderVideoSink* sink, int bitsPerPixel) = 0;
    // Starts a recording: the frame counter restarts at 0 and the next capture
    // reports the screen first. Nonzero success, 0 failure (no Initialize).
    virtual int BeginRecord() = 0;
    // Not used by the engines; does nothing and returns 0.
    virtual int Reserved() = 0;
    // Ends the recording; waits for a capture in progress, after which the sink
    // is not called any more. Keeps the backend for another BeginRecord.
    virtual void EndRecord() = 0;
    // Captures one picture and delivers it on the calling thread: OnScreenInfo
    // first when the size or depth differs from the last one reported in this
    // recording, then OnFrame. 0 delivered; nonzero not recording, the
    // picture could not be taken (logged once until a capture succeeds again),
    // or there is no picture yet (a screen cast whose compositor has sent none
    // since the share started; not logged).
    virtual int CaptureFrame() = 0;
    // With the share flag 1, 1 for every window. Otherwise 1 if the window's
    // owning process (X11: its _NET_WM_PID, or its nearest parent's; synthetic
    // desktop: the fixed owners of quimbro.h) was added with AddProcess, else 0
    // (also for an unknown window, or before Initialize).
    virtual int IsInShare(std::uint32_t window) = 0;
    // Adds a process whose windows are in the share; kept until ClearProcesses
    // (for the source's life without one). The sharing engine's list is the
    // truth: it passes each addition on and clears both lists at once.
    virtual void AddProcess(std::uint32_t processId) = 0;
    // A host-defined value the source keeps and passes as the `value` of every
    // later OnScreenInfo. Returns the previous one (0 at first).
    virtual int SetShareValue(std::uint32_t value) = 0;
    // 1: the whole desktop is shared; 0: an application share, where IsInShare
    // answers by the added processes. Other values count as 0. Takes effect at
    // once.
    virtual void SetShareFlag(int flag) = 0;
    // Forgets every process added with AddProcess (IsInShare then answers 0
    // in an application share). Added after SetShareFlag so that the earlier
    // entries keep their places in the table.
    virtual void ClearProcesses() = 0;

protected:
    IRecorderVideoSource() = default;
    ~IRecorderVideoSource() = default;
};
