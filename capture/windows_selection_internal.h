#pragma once

// The Windows part of the host's choice (capture_selection_internal.h).
namespace vantrel::quimbro {

struct WindowsSelection {
    int monitor = -1;  // -1: the whole virtual screen
    // UseWindowsRegion: from the top-left of the monitor's (or virtual
    // screen's) rectangle; regionWidth 0: the whole of it.
    int regionX = 0, regionY = 0, regionWidth = 0, regionHeight = 0;
};
WindowsSelection& TheWindowsSelection();  // Guarded by SelectionMutex().

}  // namespace vantrel::quimbro
