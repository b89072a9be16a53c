#pragma once
#include <mutex>

#include "capture/quimbro.h"
#include "contracts/IRecorderVideoSource.h"

// The host's choice of backend (the Use…() functions of quimbro.h), kept for the
// process and read by the backend factory at each Initialize. The part every
// platform has is here; the platform's own part is in x11_selection_internal.h
// or windows_selection_internal.h, guarded by the same lock, so that one Use…()
// call changes the whole choice at once.
namespace vantrel::quimbro {

// Guards TheCommonSelection() and the platform's selection.
std::mutex& SelectionMutex();

struct CommonSelection {
    bool synthetic = false;  // UseSyntheticDesktop; otherwise the platform's choice
    int width = 0;           // of the synthetic desktop
    int height = 0;
    bool pointerVisible = true;
    OutputSizeMode outputSize = OutputSizeMode::kOff;  // SetOutputSize
    int outputWidth = 0;
    int outputHeight = 0;
};
CommonSelection& TheCommonSelection();  // Guarded by SelectionMutex().

// Calls the observer of SetFrameObserver, if there is one, on the calling
// thread; SetFrameObserver waits for it.
void ObserveFrame(const RecorderScreenInfo& info, const RecorderFrame& frame);

}  // namespace vantrel::quimbro
