#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "share/IVideoEngineShare.h"
#include "tools/common/options.h"

// The capture-source flags of the sharing tools (--synthetic, --x11,
// --display, --portal, --restore-token, --size; what to share on X11:
// --monitor, --window, --app, and --list-monitors / --list-windows;
// --no-pointer) and the choice they make.
//
// Without --synthetic, --x11, --display or --portal the choice is automatic:
// on a Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland) the
// desktop portal's screen cast; otherwise the X11 screen. There is no silent
// fallback: without a display the tools refuse to start and name --synthetic;
// --size alone chooses the synthetic desktop.
//
// --restore-token FILE keeps the portal's restore token in FILE: read before
// the share (a missing file is no token), written again once it has started,
// so that the user is asked once and not at every run. Main thread only.
//
// On Windows (capture_choice_win.cpp) the sources are the Windows screen (the
// default) and --synthetic; --monitor takes a monitor index, --app,
// --no-pointer and --list-monitors work as on X11, and the X11 and portal
// flags do not exist.
namespace vantrel::tools {

struct CaptureChoice {
    enum class Source { kAutomatic, kSynthetic, kX11, kPortal };

    bool synthetic = false;
    bool x11 = false;
    bool portal = false;
    std::string display;  // empty: $DISPLAY
    std::string restoreTokenFile;
    int width = 1280, height = 720;
    // The share's frame rate; the portal is asked for no more.
    int frameRate = 30;
    std::string monitor;                   // index or name; empty: the whole screen
    std::uint32_t window = 0;              // 0: none
    std::vector<std::uint32_t> processes;  // --app: an application share of these
    bool noPointer = false;
    bool listMonitors = false;
    bool listWindows = false;
    // Set by Choose: the size of what is shared (0 while unknown: the
    // portal's stream) and the display's name.
    int sourceWidth = 0, sourceHeight = 0;
    std::string displayName;
    // Set by Choose: a line for the user after the start line, or empty
    // (--app of a process with no window on the display yet).
    std::string notice;

    // Adds the flags; `verb` ("capture", "share") starts their help.
    void AddFlags(Options& options, const std::string& verb);
    // After parsing: exits with 2 when more than one source is asked for,
    // --restore-token without --portal, an X11 choice (--monitor, --window,
    // --app, a list) with another source, --monitor with --window, a window
    // id or process list that does not parse, a process that does not exist,
    // or --size with another source than the synthetic desktop. --display and
    // the X11 choices imply --x11; --size alone implies --synthetic.
    void CheckFlags(const Options& options);
    // The automatic choice for an environment (kX11 stands for "X11 if a
    // display answers, else synthetic").
    static Source AutomaticSource(const char* waylandDisplay, const char* sessionType);
    // Settles the source (exactly one of synthetic, x11, portal is true
    // afterwards). false with `error` set when X11 was asked for and the
    // display cannot be opened (or there is none and --synthetic was not
    // given), the restore-token file cannot be read, the monitor or window
    // does not exist (the capture source's reason), or what would be shared
    // has a size the encoder refuses. With
    // --list-monitors or --list-windows prints the list to stdout and exits
    // (0; 1 without a display).
    bool Choose(std::string& error);
    // Points the process-wide capture source at the choice; call before
    // VEShareBegin.
    void Apply() const;
    // After VEShareBegin succeeded: writes the portal's new restore token to
    // the --restore-token file. false with `error` set when it cannot.
    bool KeepRestoreToken(std::string& error) const;
    // The VEShareBegin mode: an application share of `processes` with --app,
    // else the whole picture.
    int ShareMode() const {
        return processes.empty() ? kVEShareModeWholePicture : kVEShareModeApplication;
    }
    // The display's monitors or windows on stdout, then exit, when asked for.
    void ListIfAsked() const;
    // "synthetic desktop", "X11 screen" or "desktop portal screen cast".
    const char* Name() const;
    // What is shared, for the start line and the summary, after Choose:
    // "X11 screen :1, 1280x720", "X11 monitor 0 (screen) of :1, 320x240",
    // "X11 window 0x400001 of :1, 640x480", "X11 application PIDs 12,34 on :1,
    // 1280x720", "synthetic desktop, 1280x720", "desktop portal screen cast
    // (the desktop asks what to share)".
    std::string Describe() const;
    // The line a tool prints when VEShareBegin refuses, with the engine's
    // `reason` when there is one (a hint to use --x11 when the portal was
    // chosen by the session type and an X server answers).
    std::string StartFailure(bool engineLogShown, const std::string& reason = "") const;

private:
    std::string m_restoreToken;       // read by Choose
    std::string m_strWindow;          // as given
    std::string m_strProcesses;       // as given
    bool m_bAutomaticPortal = false;  // the portal, chosen by the session type
    std::string m_strMonitorName;     // the monitor's RandR name, after Choose
};

}  // namespace vantrel::tools
