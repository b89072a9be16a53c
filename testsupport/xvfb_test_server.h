#pragma once
#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Test and benchmark helpers: a private Xvfb server, and an X client that puts
// windows of a known colour on it.
namespace vantrel::quimbro::testing {

// Runs `Xvfb -displayfd ... -screen 0 WxHxD -nolisten tcp -noreset` for its
// lifetime; Xvfb picks a free display number and reports it once it accepts
// clients. With `resetWhenIdle` it runs without -noreset, as a bare Xvfb
// started by hand does: it resets whenever its last client leaves. The
// destructor terminates it and waits for it.
class XvfbServer {
public:
    XvfbServer(int width, int height, int depth = 24, bool resetWhenIdle = false);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // False when Xvfb is not installed or did not come up; Error() says why.
    bool IsRunning() const { return m_pid > 0; }
    const std::string& Error() const { return m_sError; }
    // ":N"
    const std::string& Display() const { return m_sDisplay; }

private:
    pid_t m_pid = -1;
    std::string m_sDisplay;
    std::string m_sError;
};

// A server whose root window can change size while clients are connected:
// Xephyr, nested inside a private Xvfb of its own (Xvfb itself cannot be
// resized), with RandR sizes from 160x160 up to the host's size. Resize goes
// through the xrandr program. Both servers stop in the destructor.
class ResizableXServer {
public:
    ResizableXServer(int width, int height);
    ~ResizableXServer();
    ResizableXServer(const ResizableXServer&) = delete;
    ResizableXServer& operator=(const ResizableXServer&) = delete;

    // False when Xvfb, Xephyr or xrandr is missing or a server did not come
    // up; Error() says why.
    bool IsRunning() const { return m_pid > 0; }
    const std::string& Error() const { return m_sError; }
    // ":N" of the resizable (inner) server.
    const std::string& Display() const { return m_sDisplay; }

    // Sets the root window to one of the server's RandR sizes (640x480,
    // 800x600, 1024x768, 320x240, ... up to 1600x1200) and returns once the
    // server has done it; false (Error() says why) otherwise. Callable from any
    // thread, one call at a time.
    bool Resize(int width, int height);

private:
    XvfbServer m_host;
    pid_t m_pid = -1;
    std::string m_sDisplay;
    std::string m_sError;
};

// Xorg with the dummy video driver: a server without a GPU whose RandR
// monitors can be set with `xrandr --setmonitor` (Xvfb and Xephyr ignore
// those). Its configuration and log go to a private folder under /tmp; the
// screen is made width x height through `xrandr --fb`. Stopped in the
// destructor.
class XorgDummyServer {
public:
    XorgDummyServer(int width, int height);
    ~XorgDummyServer();
    XorgDummyServer(const XorgDummyServer&) = delete;
    XorgDummyServer& operator=(const XorgDummyServer&) = delete;

    bool IsRunning() const { return m_pid > 0; }
    const std::string& Error() const { return m_sError; }
    const std::string& Display() const { return m_sDisplay; }

private:
    pid_t m_pid = -1;
    std::string m_sFolder;
    std::string m_sDisplay;
    std::string m_sError;
};

// Runs `args` (args[0] looked up on PATH) with DISPLAY set to `display`, its
// output discarded, and waits for it; its exit status, or -1 when it could not
// start or was killed.
int RunXProgram(const std::vector<std::string>& args, const std::string& display);

// A program started with DISPLAY set to `display` (output discarded) and
// stopped (SIGTERM, then waited for) in the destructor.
class XProgram {
public:
    XProgram(const std::vector<std::string>& args, const std::string& display);
    ~XProgram();
    XProgram(const XProgram&) = delete;
    XProgram& operator=(const XProgram&) = delete;

    pid_t Pid() const { return m_pid; }
    bool IsRunning() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// One connection to a test server. Not thread-safe.
class XTestClient {
public:
    explicit XTestClient(const std::string& display);
    ~XTestClient();
    XTestClient(const XTestClient&) = delete;
    XTestClient& operator=(const XTestClient&) = delete;

    bool IsConnected() const { return m_pConnection != nullptr; }
    xcb_window_t Root() const { return m_root; }

    // Creates a window filled with `rgb` (0xRRGGBB) under `parent` (0: the
    // root), with _NET_WM_PID set to `pid` if given, maps it and waits until it
    // is exposed (at most 10 seconds). 0 on failure.
    xcb_window_t CreateWindow(int x, int y, int width, int height, std::uint32_t rgb,
                              std::optional<std::uint32_t> pid = std::nullopt,
                              xcb_window_t parent = 0);
    void DestroyWindow(xcb_window_t window);
    // Puts `window` above its siblings / moves and resizes it / unmaps it,
    // and waits until the server has done it.
    void RaiseWindow(xcb_window_t window);
    void MoveResizeWindow(xcb_window_t window, int x, int y, int width, int height);
    void UnmapWindow(xcb_window_t window);
    // Waits (at most 10 seconds) for a viewable top-level window whose
    // _NET_WM_PID is `pid`; 0 when none came.
    xcb_window_t WaitForWindowOf(std::uint32_t pid);
    // Moves the pointer to (x, y) on the root window and waits until the server
    // has done it.
    void WarpPointer(int x, int y);
    // The root window's size as the server reports it now; 0x0 on failure.
    std::pair<int, int> RootSize();
    // A round trip: every request sent so far has been handled.
    void Sync();

private:
    xcb_connection_t* m_pConnection = nullptr;
    xcb_window_t m_root = 0;
};

}  // namespace vantrel::quimbro::testing
