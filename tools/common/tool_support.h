#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// Small pieces the programs share: the clock, stop signals, the engine log, the
// one live status line, the X display check, output folders and TCP sockets.
namespace vantrel::tools {

// Steady-clock microseconds: the clock of RecorderFrame::nCaptureTimeUs.
std::uint64_t NowUs();

// SIGINT and SIGTERM set a flag instead of killing the process, so a program
// can end its engines cleanly; SIGPIPE is ignored (a viewer that leaves shows
// up as a failed send).
void InstallStopSignals();
bool StopRequested();

// The engines log through CRtLog. `show` false drops their lines; true writes
// them to stderr, each on its own line (clearing the status line first).
void ShowEngineLog(bool show);

// One line that is rewritten in place on a terminal. When stderr is not a
// terminal it writes a plain line at most every `plainIntervalUs`. Thread-safe.
class StatusLine {
public:
    explicit StatusLine(bool enabled, std::uint64_t plainIntervalUs = 1000000);
    void Update(const std::string& text);
    // Ends the live line (a newline on a terminal) so that other output follows.
    void Finish();

private:
    bool m_enabled;
    bool m_tty;
    std::uint64_t m_intervalUs;
    std::uint64_t m_lastPlainUs = 0;
    bool m_live = false;
};

// Prints "<program>: <text>" on stderr, clearing a live status line first.
void Note(const char* program, const std::string& text);

// Whether an X server answers at `display` (empty: DISPLAY). false with a
// reason that names the display.
bool X11DisplayUsable(const std::string& display, std::string& error);

// Creates the folder `path` unless it exists (its parent must exist). false
// with `error` set.
bool MakeFolder(const std::string& path, std::string& error);

// A listening TCP socket on host:port (port 0 picks a free one); -1 with
// `error` set. `boundPort` receives the port in use.
int ListenTcp(const std::string& host, int port, int& boundPort, std::string& error);
// A connected TCP socket; -1 with `error` set.
int ConnectTcp(const std::string& host, int port, std::string& error);
bool SetNonBlocking(int fd);
// "address:port" of the socket's peer.
std::string PeerName(int fd);
// Sends all bytes on a blocking socket; false when the peer is gone.
bool SendAll(int fd, const std::string& bytes);

}  // namespace vantrel::tools
