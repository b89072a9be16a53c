#include "tools/common/capture_choice.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "capture/quimbro.h"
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
    options.String("monitor", &monitor, "N|NAME", verb + " one X11 monitor (see --list-monitors)");
    options.String("window", &m_strWindow, "XID", verb + " one X11 window (see --list-windows)");
    options.String("app", &m_strProcesses, "PID[,PID...]",
                   verb + " only the windows of these processes");
    options.Switch("no-pointer", &noPointer, "leave the mouse pointer out of the picture");
    options.Switch("list-monitors", &listMonitors, "list the X11 monitors and exit");
    options.Switch("list-windows", &listWindows, "list the X11 top-level windows and exit");
}

namespace {

// A decimal or 0x-prefixed hexadecimal number from 1 to 0xFFFFFFFF.
bool ParseId(const std::string& text, std::uint32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0' || v == 0 || v > 0xFFFFFFFFull || text[0] == '-' ||
        text[0] == '+')
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace


void CaptureChoice::CheckFlags(const Options& options) {
    if (synthetic && (x11 || options.Given("display")))
        options.ExitBadUsage("--synthetic cannot be combined with --x11 or --display");
    if (portal && (synthetic || x11 || options.Given("display")))
        options.ExitBadUsage("--portal cannot be combined with --synthetic, --x11 or --display");
    if (options.Given("restore-token") && (synthetic || x11 || options.Given("display")))
        options.ExitBadUsage("--restore-token applies to the portal only");
    const bool x11Choice = options.Given("monitor") || options.Given("window") ||
                           options.Given("app") || listMonitors || listWindows;
    if ((synthetic || portal) && x11Choice)
        options.ExitBadUsage("--monitor, --window, --app and the lists are for the X11 screen "
                             "only");
    if (options.Given("monitor") && options.Given("window"))
        options.ExitBadUsage("--monitor and --window cannot be combined");
    if (options.Given("monitor") && monitor.empty())
        options.ExitBadUsage("--monitor: needs an index or a name");
    if (options.Given("window") && !ParseId(m_strWindow, window))
        options.ExitBadUsage("--window: '" + m_strWindow + "' is not a window id");
    if (options.Given("app")) {
        std::size_t start = 0;
        while (start <= m_strProcesses.size()) {
            const std::size_t end = std::min(m_strProcesses.find(',', start), m_strProcesses.size());
            const std::string one = m_strProcesses.substr(start, end - start);
            std::uint32_t pid = 0;
            if (one.find_first_not_of("0123456789") != std::string::npos || !ParseId(one, pid))
                options.ExitBadUsage("--app: '" + one + "' is not a process id");
            processes.push_back(pid);
            start = end + 1;
        }
    }
    if (options.Given("display") || x11Choice) x11 = true;
}
void CaptureChoice::ListIfAsked() const {
    if (!listMonitors && !listWindows) return;
    const char* name = display.empty() ? nullptr : display.c_str();
    std::string error;
    if (listMonitors) {
        std::vector<vantrel::quimbro::MonitorInfo> monitors;
        if (!vantrel::quimbro::ListMonitors(name, monitors, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const auto& m = monitors[i];
            std::printf("%zu %s %dx%d+%d+%d%s\n", i, m.name.c_str(), m.width, m.height, m.x, m.y,
                        m.primary ? " primary" : "");
        }
    }
    if (listWindows) {
        std::vector<vantrel::quimbro::WindowInfo> windows;
        if (!vantrel::quimbro::ListWindows(name, windows, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        for (const auto& w : windows) {
            const std::string owner = w.hasOwner ? std::to_string(w.ownerProcess) : "-";
            std::printf("0x%08x %s %dx%d %s\n", w.id, owner.c_str(), w.width, w.height,
                        w.title.c_str());
        }
    }
    std::fflush(stdout);
    std::exit(0);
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
    if (synthetic) {
        fallbackReason = why;
        return true;
    }
    ListIfAsked();
    if (!monitor.empty() || window != 0) {
        Apply();
        if (!vantrel::quimbro::CheckCaptureChoice(error)) return false;
    }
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
    } else if (!monitor.empty()) {
        vantrel::quimbro::UseX11Monitor(display.empty() ? nullptr : display.c_str(),
                                        monitor.c_str());
    } else if (window != 0) {
        vantrel::quimbro::UseX11Window(display.empty() ? nullptr : display.c_str(), window);
    } else {
        vantrel::quimbro::UseX11Screen(display.empty() ? nullptr : display.c_str());
    }
    vantrel::quimbro::SetPointerVisible(!noPointer);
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
