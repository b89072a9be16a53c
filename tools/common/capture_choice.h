#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/options.h"

// The capture-source flags of the sharing tools (--synthetic, --x11,
// --display, --size; what to share on X11: --monitor, --window, --app,
// --no-pointer, and --list-monitors / --list-windows) and the choice they
// make: the X11 screen when asked for or when a display answers, the built-in
// synthetic desktop otherwise. Main thread only.
namespace vantrel::tools {

struct CaptureChoice {
    bool synthetic = false;
    bool x11 = false;
    std::string display;  // empty: $DISPLAY
    int width = 1280, height = 720;
    std::string monitor;                  // index or name; empty: the whole screen
    std::uint32_t window = 0;             // 0: none
    std::vector<std::uint32_t> processes;  // --app: an application share of these
    bool noPointer = false;
    bool listMonitors = false;
    bool listWindows = false;
    // Set by Choose when no display answered and the synthetic desktop was
    // taken without being asked for.
    std::string fallbackReason;

    // Adds the four flags; `verb` ("capture", "share") starts their help.
    void AddFlags(Options& options, const std::string& verb);
    // After parsing: exits with 2 on --synthetic with an X11 flag, on
    // --monitor with --window, and on a window id or process list that does
    // not parse. --display and the X11 flags imply --x11.
    void CheckFlags(const Options& options);
    // Settles X11 or synthetic. false with `error` set when X11 was asked for
    // and the display cannot be opened, or the monitor or window does not
    // exist (the capture source's reason). With --list-monitors or
    // --list-windows prints the list to stdout and exits (0; 1 without a
    // display).
    bool Choose(std::string& error);
    // The VEShareBegin mode: 1 (an application share of `processes`) with
    // --app, else 3 (the whole picture).
    int ShareMode() const { return processes.empty() ? 3 : 1; }
    // Points the process-wide capture source at the choice; call before
    // VEShareBegin.
    void Apply() const;
    // The display's monitors or windows on stdout, then exit, when asked for.
    void ListIfAsked() const;
    // "synthetic desktop" or "X11 screen".
    const char* Name() const { return synthetic ? "synthetic desktop" : "X11 screen"; }
    // The line a tool prints when VEShareBegin refuses.
    std::string StartFailure(bool engineLogShown) const;

private:
    std::string m_strWindow;     // as given
    std::string m_strProcesses;  // as given
};

}  // namespace vantrel::tools
