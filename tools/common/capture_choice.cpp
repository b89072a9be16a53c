/*
 * Turns the capture flags into one settled source and points the process-wide capture state at it.
 * AddFlags binds the flags to the fields, CheckFlags runs after parsing to refuse clashes and fill
 * in implied sources, and Choose then looks at the environment, the token file or the X display.
 * Choose leaves the size and names that Describe prints, and Apply hands the result to the capture
 * layer. KeepRestoreToken comes last, once the share has started, because it reads the token back
 * from that layer.
 */
#include "tools/common/capture_choice.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "capture/quimbro.h"
#include "tools/common/capture_watch.h"
#include "tools/common/process.h"
#include "tools/common/x_display.h"

namespace vantrel::tools {

// The options get the addresses of these fields and parsing writes through them later, so this
// object must stay where it is until parsing is over.
void CaptureChoice::AddFlags(Options& options, const std::string& verb) {
    options.Switch("synthetic", &synthetic, verb + " the built-in synthetic desktop");
    options.Switch("x11", &x11, verb + " the X11 screen (the default when a display answers)");
    options.String("display", &display, "NAME", "X display to " + verb + " (default: $DISPLAY)");
    options.Switch("portal", &portal,
                   verb + " through the desktop portal (the default on a Wayland session)");
    options.String("restore-token", &restoreTokenFile, "FILE",
                   "keep the portal's restore token in FILE, so the user is asked once");
    options.Size("size", &width, &height, kEncoderMaxSide,
                 "synthetic desktop size (default 1280x720; implies --synthetic)");
    options.String("monitor", &monitor, "N|NAME", verb + " one X11 monitor (see --list-monitors)");
    // The window and the process list arrive as text; CheckFlags turns them into `window` and
    // `processes`, so those two are not filled before it runs.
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
    // Ten characters are enough for both 4294967295 and 0xFFFFFFFF, and what they can spell always
    // fits the 64-bit result below.
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    // Base 0 lets strtoull take the 0x prefix, so "0x400001" gives 4194305. `end` must reach the
    // terminator, which refuses "12ab", and 0 is refused because a `window` of 0 means none.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0' || v == 0 || v > 0xFFFFFFFFull || text[0] == '-' ||
        text[0] == '+')
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

// The clashes are tested before any implied source is set, so `synthetic`, `x11` and `portal`
// still hold just what the user typed. That is why --display has to be asked for separately next
// to `x11`.
void CaptureChoice::CheckFlags(const Options& options) {
    if (synthetic && (x11 || options.Given("display")))
        options.ExitBadUsage("--synthetic cannot be combined with --x11 or --display");
    if (portal && (synthetic || x11 || options.Given("display")))
        options.ExitBadUsage("--portal cannot be combined with --synthetic, --x11 or --display");
    if (options.Given("restore-token") && (synthetic || x11 || options.Given("display")))
        options.ExitBadUsage("--restore-token applies to the portal only");
    // These options make sense on an X11 screen only, so one of them rules out the other sources
    // here and selects X11 at the end.
    const bool x11Choice = options.Given("monitor") || options.Given("window") ||
                           options.Given("app") || listMonitors || listWindows;
    if ((synthetic || portal) && x11Choice)
        options.ExitBadUsage(
            "--monitor, --window, --app and the lists are for the X11 screen "
            "only");
    if (options.Given("monitor") && options.Given("window"))
        options.ExitBadUsage("--monitor and --window cannot be combined");
    // An empty `monitor` stands for the whole screen later on, so an explicit empty value is
    // refused here instead of being taken for no choice.
    if (options.Given("monitor") && monitor.empty())
        options.ExitBadUsage("--monitor: needs an index or a name");
    if (options.Given("window") && !ParseId(m_strWindow, window))
        options.ExitBadUsage("--window: '" + m_strWindow + "' is not a window id");
    if (options.Given("app")) {
        std::size_t start = 0;
        // With <= the empty piece after a trailing comma is still looked at. "12,34" gives 12,
        // then 34, and stops at start 6; "12," gives 12 and then an empty piece at start 3, which
        // ParseId refuses.
        while (start <= m_strProcesses.size()) {
            const std::size_t end =
                std::min(m_strProcesses.find(',', start), m_strProcesses.size());
            const std::string one = m_strProcesses.substr(start, end - start);
            std::uint32_t pid = 0;
            // ParseId would accept 0x numbers, so the digit test narrows a process id to digits.
            // An empty piece passes that test and is caught by ParseId.
            if (one.find_first_not_of("0123456789") != std::string::npos || !ParseId(one, pid))
                options.ExitBadUsage("--app: '" + one + "' is not a process id");
            processes.push_back(pid);
            start = end + 1;
        }
        // Existence is checked after the whole list has parsed, so a malformed entry is reported
        // before a missing process, wherever the two stand in the list.
        for (const std::uint32_t pid : processes) {
            if (!ProcessExists(pid))
                options.ExitBadUsage("--app: there is no process " + std::to_string(pid) +
                                     " (see --list-windows for the windows' processes)");
        }
    }
    if (options.Given("size") && (x11 || portal || options.Given("display") || x11Choice))
        options.ExitBadUsage("--size applies to the synthetic desktop only");
    // Setting the implied sources last keeps them out of the checks above. With --monitor alone
    // `x11` becomes true here, so Choose skips the automatic choice and stays on X11 even in a
    // Wayland session.
    if (options.Given("display") || x11Choice) x11 = true;
    if (options.Given("size")) synthetic = true;
}
// Returns only when no list was asked for. Otherwise the process ends here, with 0 after printing
// or with 1 when a list cannot be had; with both flags the monitors come first.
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
        // Positions come from a separate query. The print loop pairs origins[i] with windows[i],
        // so the ids must go in window order and the query must give one pair for each id.
        std::vector<std::uint32_t> ids;
        for (const auto& w : windows) ids.push_back(w.id);
        std::vector<std::pair<int, int>> origins;
        X11WindowOrigins(display, ids, origins);
        std::printf("%-10s %-7s %-20s %s\n", "WINDOW", "PID", "SIZE+X+Y", "TITLE");
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const auto& w = windows[i];
            const std::string owner = w.hasOwner ? std::to_string(w.ownerProcess) : "-";
            char geometry[64];
            // %+d always writes the sign, so a 640x480 window at -5, 20 prints as 640x480-5+20.
            std::snprintf(geometry, sizeof geometry, "%dx%d%+d%+d", w.width, w.height,
                          origins[i].first, origins[i].second);
            std::printf("0x%08x %-7s %-20s %s\n", w.id, owner.c_str(), geometry, w.title.c_str());
        }
    }
    std::fflush(stdout);
    std::exit(0);
}

CaptureChoice::Source CaptureChoice::AutomaticSource(const char* waylandDisplay,
                                                     const char* sessionType) {
    // An empty WAYLAND_DISPLAY counts as unset. The variable is tested before the session type, so
    // "wayland-1" together with "x11" still gives the portal. The null tests must come before the
    // pointers are read.
    if (waylandDisplay != nullptr && *waylandDisplay != '\0') return Source::kPortal;
    if (sessionType != nullptr && std::strcmp(sessionType, "wayland") == 0) return Source::kPortal;
    return Source::kX11;
}

// Settles the source in the order portal, synthetic, X11, and returns as soon as one is decided.
// Needs CheckFlags first, since it relies on at most one source being set and on `window` and
// `processes` being parsed.
bool CaptureChoice::Choose(std::string& error) {
    // The environment decides only when no flag named or implied a source. StartFailure uses the
    // remembered automatic choice to decide whether to suggest --x11.
    if (!synthetic && !x11 && !portal) {
        portal = AutomaticSource(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE")) ==
                 Source::kPortal;
        m_bAutomaticPortal = portal;
    }
    if (portal) {
        // Clearing first keeps a token from an earlier call out of this one when there is no file
        // to read. The source size is left alone, so it stays 0 and unknown for the portal.
        m_restoreToken.clear();
        if (restoreTokenFile.empty()) return true;
        std::ifstream in(restoreTokenFile);
        if (!in) {
            if (errno == ENOENT) return true;  // no token yet
            error = "cannot read the restore token file '" + restoreTokenFile + "'";
            return false;
        }
        // Only the first line is the token, which matches the token and newline that
        // KeepRestoreToken writes. An empty file gives an empty token.
        std::getline(in, m_restoreToken);
        return true;
    }
    if (synthetic) {
        sourceWidth = width;
        sourceHeight = height;
        return EncoderTakesSize(
            width, height, "--size " + std::to_string(width) + "x" + std::to_string(height), error);
    }
    std::string why;
    X11DisplayFacts facts;
    // The display is probed before anything else is asked of it, and a failure ends here instead
    // of switching to another source. The --display hint is added only when the user did not name
    // a display.
    if (!X11DisplayUsable(display, why, &facts)) {
        error = why + "; use --synthetic for the built-in desktop" +
                (display.empty() ? ", or --display NAME for another X server" : "");
        return false;
    }
    // Records the outcome of an automatic choice, so that one source flag is set from here on. The
    // size starts as that of the whole display and is narrowed below for a monitor or window.
    x11 = true;
    displayName = facts.name;
    sourceWidth = facts.width;
    sourceHeight = facts.height;
    // Does not return when a list was asked for, so the checks below run only for a real share.
    ListIfAsked();
    const char* name = display.empty() ? nullptr : display.c_str();
    if (!monitor.empty() || window != 0) {
        // CheckCaptureChoice takes no description of the choice, so the process-wide source must
        // be pointed at the monitor or window first. Choose therefore already changes that shared
        // state in this case, even when it then fails.
        Apply();
        if (!vantrel::quimbro::CheckCaptureChoice(error)) return false;
    }
    // `what` names the source in the message when the encoder refuses the size.
    std::string what = "the X11 screen " + displayName;
    if (!monitor.empty()) {
        std::vector<vantrel::quimbro::MonitorInfo> monitors;
        std::string ignored;
        vantrel::quimbro::ListMonitors(name, monitors, ignored);
        // The text is compared with both the name and the index, so "1" fits the entry at index 1
        // or one named "1". The real name is kept for Describe. Without a match the size of the
        // whole display stays.
        for (std::size_t i = 0; i < monitors.size(); ++i)
            if (monitors[i].name == monitor || std::to_string(i) == monitor) {
                m_strMonitorName = monitors[i].name;
                sourceWidth = monitors[i].width;
                sourceHeight = monitors[i].height;
            }
        what = "the monitor " + monitor;
    } else if (!processes.empty()) {
        // Windows that open later join the share; until then it is blank.
        std::vector<vantrel::quimbro::WindowInfo> windows;
        std::string ignored;
        vantrel::quimbro::ListWindows(name, windows, ignored);
        std::string missing;
        // A process without a window is no error, just a notice. If 12 and 34 both lack one,
        // `missing` becomes "12, 34". The source size stays that of the whole display.
        for (const std::uint32_t pid : processes) {
            const bool shown = std::any_of(windows.begin(), windows.end(), [&](const auto& w) {
                return w.hasOwner && w.ownerProcess == pid;
            });
            if (!shown) missing += (missing.empty() ? "" : ", ") + std::to_string(pid);
        }
        if (!missing.empty())
            notice = "--app: no window of process " + missing + " on " + displayName +
                     " yet; the picture stays blank until one opens (see --list-windows)";
    } else if (window != 0) {
        std::vector<vantrel::quimbro::WindowInfo> windows;
        std::string ignored;
        vantrel::quimbro::ListWindows(name, windows, ignored);
        // The window's own size replaces the display's, so the encoder check below judges the
        // picture that is really shared.
        for (const auto& w : windows)
            if (w.id == window) {
                sourceWidth = w.width;
                sourceHeight = w.height;
            }
        char text[32];
        std::snprintf(text, sizeof text, "the window 0x%x", window);
        what = text;
    }
    return EncoderTakesSize(sourceWidth, sourceHeight, what, error);
}

// The order of the branches matters, as the X11 cases are told apart by which field is filled and
// the whole screen is what remains. `processes` plays no part here: an --app share uses the screen
// source and is narrowed by ShareMode.
void CaptureChoice::Apply() const {
    if (portal) {
        vantrel::quimbro::PortalScreenCastOptions options;
        // The rate is raised to at least 1 before it becomes unsigned; -5 would otherwise turn
        // into 4294967291.
        options.maxFrameRate = static_cast<std::uint32_t>(frameRate < 1 ? 1 : frameRate);
        // Lasting permission is requested only when there is a file to keep the token in.
        options.persist = restoreTokenFile.empty() ? vantrel::quimbro::PortalPersist::kNone
                                                   : vantrel::quimbro::PortalPersist::kPermanent;
        // Set even when empty, so that a token left by an earlier choice in this process is not
        // used again.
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

// Does nothing and succeeds unless the portal is in use with a token file, so a caller need not
// test for that.
bool CaptureChoice::KeepRestoreToken(std::string& error) const {
    if (!portal || restoreTokenFile.empty()) return true;
    const std::string token = vantrel::quimbro::PortalRestoreToken();
    if (token.empty()) {  // the portal gave none: a stale one would only fail
        std::remove(restoreTokenFile.c_str());
        return true;
    }
    // The token goes to a file beside the real one, "token.new" for "token", and is renamed over
    // it when complete. A failed write therefore leaves the previous token as it was.
    const std::string temporary = restoreTokenFile + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << token << "\n";
        // Flushing brings a write error to light while it can still be reported. The enclosing
        // block closes the stream before the rename.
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

// Falls through to the X11 name when no source is set, so for an automatic choice the answer is
// right only after Choose.
const char* CaptureChoice::Name() const {
    if (portal) return "desktop portal screen cast";
    return synthetic ? "synthetic desktop" : "X11 screen";
}

std::string CaptureChoice::Describe() const {
    if (portal) return "desktop portal screen cast (the desktop asks what to share)";
    // The size is left out while it is unknown, such as before Choose has run.
    const std::string size =
        sourceWidth > 0 ? ", " + std::to_string(sourceWidth) + "x" + std::to_string(sourceHeight)
                        : std::string();
    if (synthetic) return "synthetic desktop" + size;
    // The monitor's real name is added only when it says more than the flag did: --monitor 0 shows
    // it in brackets, while --monitor with the name itself does not repeat it.
    if (!monitor.empty())
        return "X11 monitor " + monitor +
               (m_strMonitorName.empty() || m_strMonitorName == monitor
                    ? std::string()
                    : " (" + m_strMonitorName + ")") +
               " of " + displayName + size;
    if (window != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%x", window);
        return "X11 window " + std::string(text) + " of " + displayName + size;
    }
    if (!processes.empty()) {
        std::string pids;
        for (const std::uint32_t pid : processes)
            pids += (pids.empty() ? "" : ",") + std::to_string(pid);
        return "X11 application PIDs " + pids + " on " + displayName + size;
    }
    return "X11 screen " + displayName + size;
}

// A known reason takes precedence. Without one the user is pointed to --log, unless the log is
// already shown.
std::string CaptureChoice::StartFailure(bool engineLogShown, const std::string& reason) const {
    std::string line = std::string("sharing could not start: the ") + Name() +
                       " cannot be captured" +
                       (!reason.empty()  ? ": " + reason
                        : engineLogShown ? ""
                                         : " (run with --log for the engine's reason)");
    // The hint is for users who did not pick the portal themselves. An automatic choice means no
    // --display was given, so the empty name probes the default display.
    if (m_bAutomaticPortal) {
        // A Wayland session often has an X server for X applications too.
        std::string why;
        X11DisplayFacts facts;
        if (X11DisplayUsable("", why, &facts))
            line += "; DISPLAY=" + facts.name + " answers: --x11 shares that X server instead";
    }
    return line;
}

}  // namespace vantrel::tools
