#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"
#include "util/h/vantrel_results.h"

// A rectangle of four signed 32-bit integers.
struct VERect {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

// Implemented by the caller. Results are ignored.
// OnPictureFormat comes in pairs (flag 1, then 0) with the rectangle 0, 0,
// width, height: from VEBrowseBegin on the caller's thread, and from OnData when
// a screen-info message brings a new size. OnPictureReady comes from the render
// thread, at most once per presentation interval and for the newest decoded
// picture, with 0, 0, width, height, while the engine's picture lock is held:
// GetFrame may be called from inside it, but the sink must not wait there for
// a thread that is inside OnData, VEBrowseBegin or VEBrowseEnd. OnPictureFormat
// comes while OnData/Begin/End are serialised: from inside it the sink may call
// GetFrame and CanBlt, but must not wait for another thread's OnData, Begin or End. The sink must
// stay valid from the VEBrowseBegin that hands it over until the next accepted VEBrowseBegin or
// IVideoEngineBrowse::Release.
class IVideoBrowseRenderSink {
public:
    virtual int OnPictureFormat(const VERect* rect, int bitsPerPixel, int flag) = 0;
    virtual int OnPictureReady(const VERect* rect) = 0;

protected:
    ~IVideoBrowseRenderSink() = default;
};

// The viewing engine: a process-wide singleton. OnData, VEBrowseBegin,
// VEBrowseEnd, GetFrame and CanBlt may be called from different threads, also
// at the same time: OnData, Begin and End run one at a time (End waits for an
// OnData in progress), GetFrame and CanBlt alongside them. Instance and
// Release come from one thread with no other call in progress. Host settings:
// browse/browse_settings.h. Everything OnData receives may come from a hostile
// peer; no bytes make it read or write out of bounds.
class VANTREL_API IVideoEngineBrowse {
public:
    static IVideoEngineBrowse* Instance();
    static void Release();

    // 0 started; kVEResultRefused (10001, nothing started) when context is 0, sink is null, a
    // session is running, or the engine has no frame queue or cannot start its
    // render thread.
    virtual int VEBrowseBegin(std::uintptr_t context, IVideoBrowseRenderSink* sink) = 0;
    virtual void VEBrowseEnd() = 0;
    virtual void VEBrowseReserved1(std::uint32_t value) = 0;
    virtual void VEBrowseReserved2(std::uint32_t value) = 0;
    virtual void VEBrowseReserved3(std::uint32_t value) = 0;
    // One received message with its channel type.
    virtual void OnData(const char* data, std::uint32_t length, int channelType) = 0;
    virtual void VEBrowseReserved4(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                   std::uint32_t d, std::uint32_t e) = 0;
    // Copies min(picture size, capacity) bytes of the current picture to
    // `buffer` and stores the picture size (0 without a picture) at *outLength.
    // capacity 0: returns at once, *outLength untouched.
    virtual void GetFrame(char* buffer, unsigned int capacity, unsigned int* outLength) = 0;
    // 1 once a key frame has been decoded since the last accepted format.
    virtual int CanBlt() = 0;

    // The table's constructors and assignment store nothing but the table
    // pointer; an engine is destroyed only through Release().
    IVideoEngineBrowse() = default;
    IVideoEngineBrowse(const IVideoEngineBrowse&) = default;
    IVideoEngineBrowse& operator=(const IVideoEngineBrowse&) = default;

protected:
    ~IVideoEngineBrowse() = default;
};
