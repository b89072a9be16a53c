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
    TheWindowsSelection().monitor = monitor < 0 ? -1 : monitor;
}

}  // namespace vantrel::quimbro
