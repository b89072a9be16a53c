#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"
#include "util/h/vantrel_results.h"

// The modes of VEShareBegin that change what the engine does; every other
// value behaves like neither.
// An application share: VEShareIsInShare asks the capture source, and
// VEShareIsWindowShared answers for the windows of the processes added with
// VEShareAddProcess.
constexpr int kVEShareModeApplication = 1;
// The whole picture: the capture source shows everything on the screen.
constexpr int kVEShareModeWholePicture = 3;

// Implemented by the caller: receives every outgoing message with its channel
// type (2 screen info; 13 fragment of a key frame; 14 any other fragment).
// `data` is valid only during the call; copy what you keep. Calls may come on
// the caller's thread (VEShareRequestIFrame) and on the capture thread at the
// same time. Must stay valid from VEShareBegin until IVideoEngineShare::Release.
// Results are ignored.
class IVideoShareDataSink {
public:
    virtual int OnShareInfo(int channelType, std::uint32_t length, const char* data) = 0;
    virtual int OnShareData(int channelType, std::uint32_t length, const char* data) = 0;

protected:
    ~IVideoShareDataSink() = default;
};

// The sharing engine: a process-wide singleton. Instance, Release, Begin, End
// and the process calls come from one caller thread at a time.
// VEShareRequestIFrame may be called from any thread at any time between
// Instance and Release, also while another thread is inside VEShareBegin or
// VEShareEnd.
class VANTREL_API IVideoEngineShare {
public:
    // The engine, made on first use; null when it cannot be allocated.
    static IVideoEngineShare* Instance();
    // Ends a running share and destroys the engine.
    static void Release();

    virtual std::int32_t VEShareReserved(std::uint32_t value) = 0;
    // 0 started; kVEResultRefused (10001) refused (already sharing, null
    // sink, no codec or source) or failed. `mode`: kVEShareModeApplication,
    // kVEShareModeWholePicture or another value (see above). `quality` is the H.264 quantiser
    // (0..51); `frameRate` frames per second (0 is taken as 1).
    virtual int VEShareBegin(int mode, IVideoShareDataSink* dataSink, int quality,
                             std::uint32_t frameRate) = 0;
    virtual void VEShareEnd() = 0;
    virtual void VEShareAddProcess(std::uint32_t processId) = 0;
    virtual void VEShareSetValue(std::uint32_t value) = 0;
    virtual int VEShareIsInShare(std::uint32_t value) = 0;
    // `hwnd` is an X11 window id on Linux.
    virtual int VEShareIsWindowShared(std::uintptr_t hwnd) = 0;
    // Re-sends the screen-info message and makes the next frame a key frame.
    virtual void VEShareRequestIFrame() = 0;

    // The table's constructors and assignment store nothing but the table
    // pointer; an engine is destroyed only through Release().
    IVideoEngineShare() = default;
    IVideoEngineShare(const IVideoEngineShare&) = default;
    IVideoEngineShare& operator=(const IVideoEngineShare&) = default;

protected:
    ~IVideoEngineShare() = default;
};
