#include "tools/common/capture_choice.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "components/quimbro/quimbro.h"
#include "tools/common/x_display.h"

namespace vantrel::tools {

void CaptureChoice::AddFlags(Options& options, const std::string& verb) {
    options.Switch("synthetic", &synthetic, verb + " the built-in synthetic desktop");
    options.Switch("x11", &x11, verb + " the X11 screen (the default when a display answers)");
    options.String("display", &display, "NAME", "X display to " + verb + " (default: $DISPLAY)");
    options.Switch("portal", &portal,
                   verb + " through the desktop portal (the default on a Wayland session)");
    options.String("restore-token", &restoreTokenFile, "FILE",
                   "keep the portal's restore token in FILE, so the user is asked once");
    options.Size("size", &width, &height, 4096, "synthetic desktop size (default 1280x720)");
}

void CaptureChoice::CheckFlags(const Options& options) {
    if (synthetic && (x11 || options.Given("display")))
        options.ExitBadUsage("--synthetic cannot be combined with --x11 or --display");
    if (portal && (synthetic || x11 || options.Given("display")))
        options.ExitBadUsage("--portal cannot be combined with --synthetic, --x11 or --display");
    if (options.Given("restore-token") && (synthetic || x11 || options.Given("display")))
        options.ExitBadUsage("--restore-token applies to the portal only");
    if (options.Given("display")) x11 = true;
}

CaptureChoice::Source CaptureChoice::AutomaticSource(const char* waylandDisplay,
                                                     const char* sessionType) {
    if (waylandDisplay != nullptr && *waylandDisplay != '\0') return Source::kPortal;
    if (sessionType != nullptr && std::strcmp(sessionType, "wayland") == 0) return Source::kPortal;
    return Source::kX11;
}

bool CaptureChoice::Choose(std::string& error) {
    if (!synthetic && !x11 && !portal)
        portal = AutomaticSource(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE")) ==
                 Source::kPortal;
    if (portal) {
        m_restoreToken.clear();
        if (restoreTokenFile.empty()) return true;
        std::ifstream in(restoreTokenFile);
        if (!in) {
            if (errno == ENOENT) return true;  // no token yet
            error = "cannot read the restore token file '" + restoreTokenFile + "'";
            return false;
        }
        std::getline(in, m_restoreToken);
        return true;
    }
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
    if (portal) {
        vantrel::quimbro::PortalScreenCastOptions options;
        options.maxFrameRate = static_cast<std::uint32_t>(frameRate < 1 ? 1 : frameRate);
        options.persist = restoreTokenFile.empty() ? vantrel::quimbro::PortalPersist::kNone
                                                   : vantrel::quimbro::PortalPersist::kPermanent;
        vantrel::quimbro::SetPortalRestoreToken(m_restoreToken);
        vantrel::quimbro::UsePortalScreenCast(options);
    } else if (synthetic) {
        vantrel::quimbro::UseSyntheticDesktop(width, height);
    } else {
        vantrel::quimbro::UseX11Screen(display.empty() ? nullptr : display.c_str());
    }
}

bool CaptureChoice::KeepRestoreToken(std::string& error) const {
    if (!portal || restoreTokenFile.empty()) return true;
    const std::string token = vantrel::quimbro::PortalRestoreToken();
    if (token.empty()) {  // the portal gave none: a stale one would only fail
        std::remove(restoreTokenFile.c_str());
        return true;
    }
    const std::string temporary = restoreTokenFile + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << token << "\n";
        if (!out.flush()) {
            error = "cannot write the restore token file '" + restoreTokenFile + "'";
            return false;
        }
    }
    if (std::rename(temporary.c_str(), restoreTokenFile.c_str()) != 0) {
        error = "cannot write the restore token file '" + restoreTokenFile + "'";
        return false;
    }
    return true;
}

const char* CaptureChoice::Name() const {
    if (portal) return "desktop portal screen cast";
    return synthetic ? "synthetic desktop" : "X11 screen";
}

std::string CaptureChoice::StartFailure(bool engineLogShown) const {
    return std::string("sharing could not start: the ") + Name() + " cannot be captured" +
           (engineLogShown ? "" : " (run with --log for the engine's reason)");
}

}  // namespace vantrel::tools
