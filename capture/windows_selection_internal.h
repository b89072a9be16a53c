#pragma once

// The Windows part of the host's choice (capture_selection_internal.h).
namespace vantrel::quimbro {

struct WindowsSelection {
    int monitor = -1;  // -1: the whole virtual screen
};
WindowsSelection& TheWindowsSelection();  // Guarded by SelectionMutex().

}  // namespace vantrel::quimbro
