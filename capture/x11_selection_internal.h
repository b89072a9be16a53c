#pragma once
#include <cstdint>
#include <string>

#include "capture/quimbro.h"

// The X11 and portal part of the host's choice (capture_selection_internal.h).
namespace vantrel::quimbro {

struct X11Selection {
    bool portal = false;  // UsePortalScreenCast; otherwise the X11 part below
    enum class Part { kScreen, kMonitor, kWindow, kRegion };
    Part part = Part::kScreen;
    std::string monitor;              // kMonitor: index or name
    RecorderRect region{0, 0, 0, 0};  // kRegion, on the root window
    std::uint32_t window = 0;         // kWindow
    bool hasDisplay = false;          // false: the DISPLAY environment variable
    std::string display;
    PortalScreenCastOptions portalOptions;
    std::string restoreToken;  // the portal's, kept between shares
};
X11Selection& TheX11Selection();  // Guarded by SelectionMutex().

}  // namespace vantrel::quimbro
