// vantrel-view: the viewing side of a session over TCP. Connects to a
// vantrel-send, feeds every message to the viewing engine and shows the shared
// screen in a window, or writes PNG snapshots when headless.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "browse/IVideoEngineBrowse.h"
#include "browse/browse_settings.h"
#include "tools/common/clock.h"
#include "tools/common/console.h"
#include "tools/common/engine_sinks.h"
#include "tools/common/options.h"
#include "tools/common/output_folder.h"
#include "tools/common/picture.h"
#include "tools/common/stop_signals.h"
#include "tools/common/tcp.h"
#include "tools/common/video_message.h"
#include "tools/common/wire_framing.h"
#include "tools/view/view_window.h"

using namespace vantrel::tools;

namespace {

constexpr const char* kProgram = "vantrel-view";
// With --wait, how often a connection to the sender is tried.
constexpr std::uint64_t kRetryIntervalUs = 500000;

struct Settings {
    std::string connect = "127.0.0.1:7878";
    std::string png;
    int every = 1, count = 0;
    double duration = 0;
    bool window = false, noWindow = false, quiet = false, log = false, wait = false;
    int maxFps = 10;
};

Settings ParseSettings(int argc, char** argv) {
    Settings s;
    Options o(kProgram,
              "Shows the screen that a vantrel-send shares: in a window when a display is\n"
              "there, or as PNG snapshots (--png) when headless. In the window: 1 shows the\n"
              "picture pixel for pixel (arrow keys or dragging pan), f fits it, q or Esc quits.");
    o.String("connect", &s.connect, "ADDR:PORT", "the sender (default 127.0.0.1:7878)");
    o.Switch("wait", &s.wait,
             "wait for the sender to answer, and reconnect when it restarts");
    o.String("png", &s.png, "DIR", "write decoded pictures as PNGs into DIR");
    o.Int("every", &s.every, 1, 1000000,
          "with --png, the first decoded picture and then every Nth (default 1)");
    o.Int("count", &s.count, 0, 1000000,
          "with --png, stop after N snapshots (default 0: no limit)");
    o.Double("duration", &s.duration, 0, 1e6, "seconds to run; 0 until the sender stops (default)");
    o.Switch("window", &s.window, "open a window also with --png");
    o.Switch("no-window", &s.noWindow, "never open a window");
    o.Switch("quiet", &s.quiet, "no status line");
    o.Switch("log", &s.log, "show the engine's log lines");
    o.Int("max-fps", &s.maxFps, 0, 1000,
          "most pictures shown a second (default 10; 0: every decoded picture)");
    o.ParseOrExit(argc, argv);
    if (s.window && s.noWindow) o.ExitBadUsage("--window and --no-window exclude each other");
    return s;
}

// One connection to the sender: its socket and the parsing of what it sends.
struct Connection {
    explicit Connection(int socket)
        : fd(socket), assembler(nullptr, [this](const std::string&) { lossSeen = true; }) {}
    ~Connection() { close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd;
    FrameReader reader{Peer::kSender};
    // Loss shows up as a broken frame; the viewer then asks for a key frame,
    // as a client would send a loss report.
    bool lossSeen = false;
    FrameAssembler assembler;
};

// Pictures per second over the last two seconds.
class PictureRate {
public:
    void Add(std::uint64_t now) { m_Times.push_back(now); }
    double PerSecond(std::uint64_t now) {
        while (!m_Times.empty() && now - m_Times.front() > 2000000) m_Times.pop_front();
        return static_cast<double>(m_Times.size()) / 2.0;
    }

private:
    std::deque<std::uint64_t> m_Times;
};

}  // namespace

int main(int argc, char** argv) {
    Settings s = ParseSettings(argc, argv);
    std::string host, why;
    int port = 0;
    if (!SplitHostPort(s.connect, host, port) || port == 0) {
        Note(kProgram, "--connect: '" + s.connect + "' is not ADDR:PORT");
        return 2;
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool haveDisplay = (display && *display) || (wayland && *wayland);
    const bool wantWindow = !s.noWindow && (s.window || s.png.empty());
    if (wantWindow && !haveDisplay && s.png.empty()) {
        Note(kProgram, "no display (DISPLAY is not set); use --png DIR to write snapshots");
        return 2;
    }
    if (!s.png.empty() && !MakeFolder(s.png, why)) {
        Note(kProgram, why);
        return 2;
    }
    ViewWindow window;
    const bool showing = wantWindow && haveDisplay;
    if (showing && !window.Open(why)) {
        Note(kProgram, why + "; use --png DIR --no-window to write snapshots");
        return 2;
    }
    const std::string peer = host + ":" + std::to_string(port);

    InstallStopSignals();
    ShowEngineLog(s.log);
    vantrel::browse::SetPresentationInterval(s.maxFps == 0 ? 0 : 1000 / s.maxFps);
    IVideoEngineBrowse* browse = IVideoEngineBrowse::Instance();
    // Only the newest picture matters to a viewer.
    PictureSink sink(browse, 1);
    browse->VEBrowseBegin(1, &sink);

    StatusLine status(!s.quiet);
    const std::uint64_t startUs = NowUs();
    std::uint64_t snapshots = 0, decoded = 0, bytes = 0, lastStatusUs = 0, lastTryUs = 0;
    std::string ending, senderNote, lastConnectError;
    int result = 0;
    DecodedPicture latest;
    const Picture& picture = latest.picture;
    PictureRate rate;
    std::unique_ptr<Connection> connection;
    bool everConnected = false;
    while (!StopRequested()) {
        const std::uint64_t now = NowUs();
        if (s.duration > 0 && now - startUs >= s.duration * 1e6) break;
        if (showing && !window.Pump()) break;
        if (!connection) {
            if (lastTryUs != 0 && now - lastTryUs < kRetryIntervalUs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                lastTryUs = now;
                const int fd = ConnectTcp(host, port, why);
                if (fd >= 0 && !SendAll(fd, MakeHello(kRoleViewer))) {
                    why = "the connection to " + peer + " failed at once";
                    close(fd);
                } else if (fd >= 0) {
                    connection = std::make_unique<Connection>(fd);
                    senderNote.clear();
                    if (everConnected && !s.quiet) Note(kProgram, "connected again to " + peer);
                    everConnected = true;
                }
                if (!connection && !s.wait) {
                    ending = why + (everConnected ? "" : " (is vantrel-send running? --wait waits for it)");
                    result = 1;
                    break;
                }
                if (!connection && why != lastConnectError && !s.quiet)
                    Note(kProgram, why + "; trying again");
                lastConnectError = connection ? std::string() : why;
            }
        }
        if (connection) {
            pollfd p{connection->fd, POLLIN, 0};
            std::string lost;
            if (poll(&p, 1, 20) > 0) {
                char buffer[65536];
                const ssize_t n = recv(connection->fd, buffer, sizeof buffer, 0);
                if (n == 0) lost = "the sender closed the connection";
                if (n < 0 && errno != EINTR && errno != EAGAIN)
                    lost = "the connection to " + peer + " failed: " + std::strerror(errno);
                if (n > 0) {
                    bytes += static_cast<std::uint64_t>(n);
                    FrameReader& reader = connection->reader;
                    reader.Feed(buffer, static_cast<std::size_t>(n));
                    int channel = 0;
                    std::string_view message;
                    FrameReader::Result r;
                    while ((r = reader.Next(channel, message)) == FrameReader::Result::kFrame) {
                        if (channel == kChannelSenderNote) {
                            senderNote = PrintableNote(message);
                            Note(kProgram, "sender: " + senderNote);
                            if (senderNote == "capture resumed") senderNote.clear();
                            continue;
                        }
                        const auto length = static_cast<std::uint32_t>(message.size());
                        const ParsedMessage m = ParseMessage(message.data(), length);
                        if (m.kind == ParsedMessage::Kind::kScreenInfo)
                            connection->assembler.OnScreenInfo();
                        if (m.kind == ParsedMessage::Kind::kFragment)
                            connection->assembler.OnFragment(m, channel);
                        browse->OnData(message.data(), length, channel);
                    }
                    if (r == FrameReader::Result::kError) {
                        ending = "closing the connection to " + peer + ": " + reader.Error() +
                                 " (at byte " + std::to_string(reader.ErrorOffset()) + ")";
                        result = 1;
                        break;
                    }
                    if (connection->lossSeen) {
                        connection->lossSeen = false;
                        SendAll(connection->fd, MakeFrame(kChannelKeyFrameRequest, {}));
                    }
                }
            }
            if (!lost.empty()) {
                connection.reset();
                if (!s.wait) {
                    ending = lost;
                    if (lost.rfind("the sender closed", 0) != 0) result = 1;
                    break;
                }
                if (!s.quiet) Note(kProgram, lost + "; waiting for the sender to come back");
                lastTryUs = NowUs();
            }
        }
        if (sink.Take(latest)) {
            ++decoded;
            rate.Add(NowUs());
            if (showing) window.Show(picture);
            // The first picture at once, then every Nth.
            if (!s.png.empty() && (decoded - 1) % static_cast<std::uint64_t>(s.every) == 0) {
                char name[64];
                std::snprintf(name, sizeof name, "/view-%06llu.png",
                              static_cast<unsigned long long>(++snapshots));
                if (!WritePngAtomically(s.png + name, picture, why)) Note(kProgram, why);
                if (s.count > 0 && snapshots >= static_cast<std::uint64_t>(s.count)) break;
            }
        }
        const std::uint64_t after = NowUs();
        if (after - lastStatusUs >= 500000) {
            char size[64] = "no picture yet";
            if (!picture.Empty())
                std::snprintf(size, sizeof size, "%dx%d, %.1f pictures/s", picture.width,
                              picture.height, rate.PerSecond(after));
            std::string state = size;
            if (!connection) state += ", waiting for " + peer;
            if (!senderNote.empty()) state += ", sender: " + senderNote;
            if (showing) window.SetTitle(state);
            char line[160];
            std::snprintf(line, sizeof line, "received %.1f MB  pictures %llu  ",
                          static_cast<double>(bytes) / 1e6,
                          static_cast<unsigned long long>(decoded));
            status.Update(line + state);
            lastStatusUs = after;
        }
    }
    status.Finish();
    browse->VEBrowseEnd();
    IVideoEngineBrowse::Release();
    connection.reset();
    if (!ending.empty() && (!s.quiet || result != 0)) Note(kProgram, ending);
    return result;
}
