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

// One captured picture handed to IRecorderVideoSink::OnFrame; valid only during
// the call. The engines read only pPicture.
struct RecorderFrame {
    const unsigned char* pPicture;  // format of the last RecorderScreenInfo (contracts/picture_format.h)
    std::uint32_t nLength;          // stride * height
    std::uint32_t nSequence;        // capture counter of the source, from 0
    std::uint64_t nCaptureTimeUs;   // steady-clock time of the capture, microseconds
};

// Implemented by the capture source's user (the sharing engine). Called on the
// thread that calls CaptureFrame, one call at a time, never after EndRecord
// returns.
class IRecorderVideoSink {
public:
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
    // The process-wide source (the arguments are 0); null when none can be made.
    // Destroy(0) destroys it. Which backend it uses is chosen with the functions
    // of components/quimbro/quimbro.h before Create.
    static IRecorderVideoSource* Create(int reserved1, int reserved2);
    static void Destroy(int reserved);

    // Keeps `sink` (not owned; must outlive EndRecord) and prepares capture at
    // `bitsPerPixel` (24 or 32). 0 success, nonzero failure.
    virtual int Initialize(IRecorderVideoSink* sink, int bitsPerPixel) = 0;
    // Nonzero success, 0 failure.
    virtual int BeginRecord() = 0;
    // Not used by the engines; does nothing.
    virtual int Reserved() = 0;
    virtual void EndRecord() = 0;
    // Captures one picture and delivers it (after OnScreenInfo where needed) on
    // the calling thread. 0 success.
    virtual int CaptureFrame() = 0;
    // Whether the window `window` belongs to a process added with AddProcess:
    // 1 yes, 0 no.
    virtual int IsInShare(std::uint32_t window) = 0;
    virtual void AddProcess(std::uint32_t processId) = 0;
    // A host-defined value the source keeps; returns the previous one.
    virtual int SetShareValue(std::uint32_t value) = 0;
    // 1: whole-desktop share (draw every window); 0: application share.
    virtual void SetShareFlag(int flag) = 0;

protected:
    IRecorderVideoSource() = default;
    ~IRecorderVideoSource() = default;
};
