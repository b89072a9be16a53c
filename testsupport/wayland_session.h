#pragma once
#include <cstdint>
#include <string>

// A private Wayland desktop for tests and benchmarks (scripts/wayland-session.sh):
// headless sway with one output HEADLESS-1 of a chosen size and a solid
// background, its own session bus, PipeWire, WirePlumber and the desktop
// portal with the screencast backend. Start points this process's environment
// at it (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, ...), so
// call it before other threads start; Stop puts the environment back. The
// desktop also stops itself when this process dies without stopping it.
// Every process is stopped by its pid at Stop or destruction. Main thread only.
namespace vantrel::testing {

class WaylandSession {
public:
    WaylandSession() = default;
    ~WaylandSession() { Stop(); }
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    // `rgb` is the background, 0xRRGGBB; `ticker` adds a terminal window in
    // the top-left corner (320x200) whose text changes ten times a second.
    // False with Error() set when a part did not come up.
    bool Start(int width, int height, std::uint32_t rgb, bool ticker);
    void Stop();
    bool IsRunning() const { return !m_strDir.empty(); }
    const std::string& Error() const { return m_strError; }

    // Runs a shell command in the session's environment (swaymsg ...); true
    // when it exits with 0.
    bool Run(const std::string& command) const;
    // Stops one of the session's processes by its pid ("portal", "xdpw",
    // "pipewire", "wireplumber", ...) and waits until it is gone.
    bool StopProcess(const std::string& name);
    // Waits (at most ten seconds) until `name` has no owner on the session
    // bus: a stopped service's name goes a moment after its process.
    bool WaitForBusNameGone(const std::string& name) const;
    // How often the portal's output chooser (the "dialog") has been asked.
    int ChooserCalls() const;
    // What the chooser answers: an output name, or "" for a cancelled dialog.
    void SetChooserAnswer(const std::string& answer);
    // The log of one process (for failure messages).
    std::string Log(const std::string& name) const;

private:
    std::string m_strDir;
    std::string m_strError;
    std::string m_strSavedEnvironment;  // KEY=VALUE\n lines to put back at Stop
};

}  // namespace vantrel::testing
