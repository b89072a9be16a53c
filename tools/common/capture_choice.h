#pragma once
#include <string>

#include "tools/common/options.h"

// The capture-source flags of the sharing tools (--synthetic, --x11,
// --display, --size) and the choice they make: the X11 screen when asked for
// or when a display answers, the built-in synthetic desktop otherwise.
// Main thread only.
namespace vantrel::tools {

struct CaptureChoice {
    bool synthetic = false;
    bool x11 = false;
    std::string display;  // empty: $DISPLAY
    int width = 1280, height = 720;
    // Set by Choose when no display answered and the synthetic desktop was
    // taken without being asked for.
    std::string fallbackReason;

    // Adds the four flags; `verb` ("capture", "share") starts their help.
    void AddFlags(Options& options, const std::string& verb);
    // After parsing: exits with 2 on --synthetic with --x11 or --display.
    // --display implies --x11.
    void CheckFlags(const Options& options);
    // Settles X11 or synthetic. false with `error` set when X11 was asked for
    // and the display cannot be opened.
    bool Choose(std::string& error);
    // Points the process-wide capture source at the choice; call before
    // VEShareBegin.
    void Apply() const;
    // "synthetic desktop" or "X11 screen".
    const char* Name() const { return synthetic ? "synthetic desktop" : "X11 screen"; }
    // The line a tool prints when VEShareBegin refuses.
    std::string StartFailure(bool engineLogShown) const;
};

}  // namespace vantrel::tools
