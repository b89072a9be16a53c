#include "tools/common/capture_choice.h"

#include "components/quimbro/quimbro.h"
#include "tools/common/x_display.h"

namespace vantrel::tools {

void CaptureChoice::AddFlags(Options& options, const std::string& verb) {
    options.Switch("synthetic", &synthetic, verb + " the built-in synthetic desktop");
    options.Switch("x11", &x11, verb + " the X11 screen (the default when a display answers)");
    options.String("display", &display, "NAME", "X display to " + verb + " (default: $DISPLAY)");
    options.Size("size", &width, &height, 4096, "synthetic desktop size (default 1280x720)");
}

void CaptureChoice::CheckFlags(const Options& options) {
    if (synthetic && (x11 || options.Given("display")))
        options.ExitBadUsage("--synthetic cannot be combined with --x11 or --display");
    if (options.Given("display")) x11 = true;
}

bool CaptureChoice::Choose(std::string& error) {
    if (synthetic) return true;
    std::string why;
    const bool usable = X11DisplayUsable(display, why);
    if (x11 && !usable) {
        error = why + "; use --synthetic for the built-in desktop";
        return false;
    }
    x11 = usable;
    synthetic = !usable;
    if (synthetic) fallbackReason = why;
    return true;
}

void CaptureChoice::Apply() const {
    if (synthetic)
        vantrel::quimbro::UseSyntheticDesktop(width, height);
    else
        vantrel::quimbro::UseX11Screen(display.empty() ? nullptr : display.c_str());
}

std::string CaptureChoice::StartFailure(bool engineLogShown) const {
    return std::string("sharing could not start: the ") + Name() + " cannot be captured" +
           (engineLogShown ? "" : " (run with --log for the engine's reason)");
}

}  // namespace vantrel::tools
