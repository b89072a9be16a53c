/*
 * Records what the host wants captured in one process-wide X11Selection and starts no capture
 * itself. Each Use function takes SelectionMutex, turns the synthetic source off and replaces the
 * previous choice, so the last call wins. TheX11Selection takes no lock, so its callers must hold
 * that mutex.
 */
#include "capture/capture_selection_internal.h"
#include "capture/x11_selection_internal.h"

namespace vantrel::quimbro {
namespace {

// Under SelectionMutex().
void ChooseX11(const char* display, X11Selection::Part part, const std::string& monitor,
               std::uint32_t window) {
    // Resets the whole X11 part, so nothing of an earlier choice lingers; portalOptions and
    // restoreToken are left as they are.
    TheCommonSelection().synthetic = false;
    X11Selection& s = TheX11Selection();
    s.part = part;
    s.portal = false;
    s.hasDisplay = display != nullptr;
    s.display = display != nullptr ? display : "";
    s.monitor = monitor;
    s.window = window;
    s.region = {0, 0, 0, 0};
}

}  // namespace

X11Selection& TheX11Selection() {
    static X11Selection selection;
    return selection;
}

void UseX11Screen(const char* display) {
    std::lock_guard lock(SelectionMutex());
    ChooseX11(display, X11Selection::Part::kScreen, "", 0);
}

void UseX11Monitor(const char* display, const char* indexOrName) {
    std::lock_guard lock(SelectionMutex());
    ChooseX11(display, X11Selection::Part::kMonitor, indexOrName != nullptr ? indexOrName : "", 0);
}

void UseX11Region(const char* display, int x, int y, int width, int height) {
    std::lock_guard lock(SelectionMutex());
    ChooseX11(display, X11Selection::Part::kRegion, "", 0);
    // Set after ChooseX11, which zeroes the region, and under the same lock, so a reader holding
    // it sees part and region match.
    TheX11Selection().region = {x, y, width, height};
}

void UseX11Window(const char* display, std::uint32_t window) {
    std::lock_guard lock(SelectionMutex());
    ChooseX11(display, X11Selection::Part::kWindow, "", window);
}

void UsePortalScreenCast(const PortalScreenCastOptions& options) {
    std::lock_guard lock(SelectionMutex());
    TheCommonSelection().synthetic = false;
    X11Selection& s = TheX11Selection();
    s.portal = true;
    s.portalOptions = options;
}

std::string PortalRestoreToken() {
    std::lock_guard lock(SelectionMutex());
    return TheX11Selection().restoreToken;
}

void SetPortalRestoreToken(const std::string& token) {
    std::lock_guard lock(SelectionMutex());
    TheX11Selection().restoreToken = token;
}

}  // namespace vantrel::quimbro
