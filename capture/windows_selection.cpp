/*
 * Holds the process-wide Windows capture choice. Both setters replace the whole struct under
 * SelectionMutex(), so a region from an earlier call does not outlive a switch to a full screen.
 */
#include "capture/capture_selection_internal.h"
#include "capture/quimbro.h"
#include "capture/windows_selection_internal.h"

namespace vantrel::quimbro {

WindowsSelection& TheWindowsSelection() {
    static WindowsSelection selection;
    return selection;
}

void UseWindowsScreen(int monitor) {
    std::lock_guard lock(SelectionMutex());
    TheCommonSelection().synthetic = false;
    // Negative values collapse to -1: -7 also selects the virtual screen.
    TheWindowsSelection() = WindowsSelection{monitor < 0 ? -1 : monitor};
}

void UseWindowsRegion(int x, int y, int width, int height, int monitor) {
    std::lock_guard lock(SelectionMutex());
    TheCommonSelection().synthetic = false;
    TheWindowsSelection() = WindowsSelection{monitor < 0 ? -1 : monitor, x, y, width, height};
}

}  // namespace vantrel::quimbro
