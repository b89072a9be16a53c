#pragma once
#include <cstdint>

#include "contracts/IRecorderVideoSource.h"
#include "util/h/vantrel_export.h"

// Backend selection of the process-wide capture source. The host program
// chooses before IRecorderVideoSource::Create; the choice applies to sources
// created afterwards. The default is the X11 screen; the library never falls
// back to the synthetic desktop on its own.
namespace vantrel::quimbro {

// The X11 root window of the display named by `display` (null: the DISPLAY
// environment variable), through MIT-SHM where available.
VANTREL_API void UseX11Screen(const char* display = nullptr);

// A built-in synthetic desktop of width x height pixels (windows, scrolling
// text, a ticking clock, a moving pointer), for headless machines, demos and
// tests. The picture depends only on the frame's sequence number, so a run is
// repeatable.
VANTREL_API void UseSyntheticDesktop(int width, int height);

// Sees every picture the source delivers, just before the sink's OnFrame, on
// the capture thread. Null removes it. For tools that compare what was captured
// with what a viewer shows.
using FrameObserver = void (*)(void* context, const RecorderScreenInfo& info,
                               const RecorderFrame& frame);
VANTREL_API void SetFrameObserver(FrameObserver observer, void* context);

}  // namespace vantrel::quimbro
