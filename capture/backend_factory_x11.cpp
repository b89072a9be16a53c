/*
 * Opens the backend for the host's choice on X11: the synthetic desktop comes first, then the
 * portal's screen cast, then a window, and otherwise the screen, a region or one monitor of it.
 * MakeChosenBackend works on copies of the selection and releases SelectionMutex() before it opens
 * anything. The portal path depends on that, as it locks the same non-recursive mutex again to
 * store its token.
 */
#include "capture/backend_factory_internal.h"
#include "capture/portal_screencast_internal.h"
#include "capture/x11_screen_internal.h"
#include "capture/x11_selection_internal.h"
#include "capture/x11_window_internal.h"

namespace vantrel::quimbro {
namespace {

// How long Initialize waits for the user in the portal's dialog, and then for
// the stream's first picture.
constexpr int kPortalDialogTimeoutMs = 5 * 60 * 1000;
constexpr int kPortalFirstFrameTimeoutMs = 10 * 1000;

std::unique_ptr<ICaptureBackend> OpenPortal(const X11Selection& s, bool pointerVisible,
                                            std::string& error) {
    const PortalScreenCastOptions& o = s.portalOptions;
    // An enum can carry a number that none of its names has, so the values are checked too. The
    // unsigned cast turns a negative `persist` into a large number, which the one comparison then
    // refuses.
    if (o.maxFrameRate < 1 || o.maxFrameRate > 240 ||
        (o.source != PortalSource::kMonitor && o.source != PortalSource::kWindow) ||
        (o.pointer != PortalPointer::kEmbedded && o.pointer != PortalPointer::kMetadata) ||
        static_cast<std::uint32_t>(o.persist) >
            static_cast<std::uint32_t>(PortalPersist::kPermanent)) {
        error = "invalid portal screen cast options";
        return nullptr;
    }
    PortalRequest request;
    request.options = o;
    request.pointerVisible = pointerVisible;
    // A token stored earlier is not sent when the options ask for no persistence; it stays in the
    // selection.
    request.restoreToken = o.persist != PortalPersist::kNone ? s.restoreToken : std::string();
    std::string token;
    auto cast = CPortalScreenCast::Open(request, kPortalDialogTimeoutMs, kPortalFirstFrameTimeoutMs,
                                        token, error);
    if (cast && o.persist != PortalPersist::kNone) {
        // A used token is spent; the portal's new one (or none) replaces it.
        std::lock_guard lock(SelectionMutex());
        // Goes into the process's selection, as `s` is only the caller's copy; the next
        // MakeChosenBackend reads it there.
        TheX11Selection().restoreToken = token;
    }
    return cast;
}

std::unique_ptr<ICaptureBackend> OpenChoice(const CommonSelection& common, const X11Selection& s,
                                            const CaptureOptions& options, std::string& error) {
    if (common.synthetic) return MakeSyntheticBackend(common, error);
    if (s.portal) return OpenPortal(s, common.pointerVisible, error);
    // Points into the caller's copy of the selection, which lives until the Open calls below have
    // returned.
    const char* display = s.hasDisplay ? s.display.c_str() : nullptr;
    if (s.part == X11Selection::Part::kWindow) {
        X11WindowOptions window;
        window.display = display;
        window.window = s.window;
        window.allowShm = options.sharedMemory;
        window.pointer = common.pointerVisible;
        return CX11Window::Open(window, error);
    }
    X11ScreenOptions screen;
    screen.display = display;
    screen.allowShm = options.sharedMemory;
    screen.allowDamage = options.damage;
    screen.pointer = common.pointerVisible;
    if (s.part == X11Selection::Part::kRegion) screen.region = s.region;
    if (s.part == X11Selection::Part::kMonitor) {
        if (s.monitor.empty()) {
            error = "no monitor named";
            return nullptr;
        }
        screen.monitor = s.monitor;
    }
    return CX11Screen::Open(screen, error);
}

}  // namespace

std::unique_ptr<ICaptureBackend> MakeChosenBackend(const CaptureOptions& options,
                                                   std::string& error) {
    CommonSelection common;
    X11Selection s;
    {
        std::lock_guard lock(SelectionMutex());
        common = TheCommonSelection();
        s = TheX11Selection();
    }
    return WithOutputSize(OpenChoice(common, s, options, error), common, error);
}

}  // namespace vantrel::quimbro
