/*
 * Copies the common and the Windows choice under one lock, then opens the synthetic desktop or the
 * Windows screen from the copies, after the lock is released.
 */
#include "capture/backend_factory_internal.h"
#include "capture/windows_screen_internal.h"
#include "capture/windows_selection_internal.h"

namespace vantrel::quimbro {

std::unique_ptr<ICaptureBackend> MakeChosenBackend(const CaptureOptions& options,
                                                   std::string& error) {
    CommonSelection common;
    WindowsSelection s;
    {
        std::lock_guard lock(SelectionMutex());
        common = TheCommonSelection();
        s = TheWindowsSelection();
    }
    // WithOutputSize takes a null backend and keeps its error, so neither path checks for failure
    // here.
    if (common.synthetic) return WithOutputSize(MakeSyntheticBackend(common, error), common, error);
    WindowsScreenChoice choice{s.monitor, options.dxgi, common.pointerVisible};
    choice.region = ScreenRect{s.regionX, s.regionY, s.regionWidth, s.regionHeight};
    return WithOutputSize(OpenWindowsScreen(choice, error), common, error);
}

}  // namespace vantrel::quimbro
