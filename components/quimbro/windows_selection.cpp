/*
 * Keeps the process-wide monitor choice and turns the synthetic source off with it under one lock;
 * any negative monitor is stored as -1.
 */
#include "components/quimbro/capture_selection_internal.h"
#include "components/quimbro/quimbro.h"
#include "components/quimbro/windows_selection_internal.h"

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
