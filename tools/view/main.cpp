// vantrel-view: the viewing side of a session over TCP. Connects to a
// vantrel-send, feeds every message to the viewing engine and shows the shared
// screen in a window, scaled to fit, or writes PNG snapshots when headless.
#include <SDL.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

using namespace vantrel::tools;

namespace {

constexpr const char* kProgram = "vantrel-view";

struct Settings {
    std::string connect = "127.0.0.1:7878";
    std::string png;
    int every = 1, count = 0;
    double duration = 0;
    bool window = false, noWindow = false, quiet = false, log = false;
    int maxFps = 10;
};

// A window that shows the picture scaled to fit, keeping its aspect ratio.
class Window {
public:
    ~Window() {
        if (m_pTexture) SDL_DestroyTexture(m_pTexture);
        if (m_pRenderer) SDL_DestroyRenderer(m_pRenderer);
        if (m_pWindow) SDL_DestroyWindow(m_pWindow);
        if (m_bStarted) SDL_Quit();
    }
    bool Open(std::string& error) {
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            error = std::string("cannot open a window: ") + SDL_GetError();
            return false;
        }
        m_bStarted = true;
        m_pWindow = SDL_CreateWindow("Vantrel viewer", SDL_WINDOWPOS_UNDEFINED,
                                     SDL_WINDOWPOS_UNDEFINED, 960, 540, SDL_WINDOW_RESIZABLE);
        m_pRenderer = m_pWindow ? SDL_CreateRenderer(m_pWindow, -1, 0) : nullptr;
        if (!m_pRenderer) {
            error = std::string("cannot open a window: ") + SDL_GetError();
            return false;
        }
        return true;
    }
    void Show(const Picture& p) {
        if (p.width != m_nWidth || p.height != m_nHeight || p.bitsPerPixel != m_nBits) {
            if (m_pTexture) SDL_DestroyTexture(m_pTexture);
            m_pTexture = SDL_CreateTexture(
                m_pRenderer,
                p.bitsPerPixel == 32 ? SDL_PIXELFORMAT_BGRX8888 : SDL_PIXELFORMAT_BGR24,
                SDL_TEXTUREACCESS_STREAMING, p.width, p.height);
            m_nWidth = p.width;
            m_nHeight = p.height;
            m_nBits = p.bitsPerPixel;
        }
        if (!m_pTexture) return;
        SDL_UpdateTexture(m_pTexture, nullptr, p.bytes.data(), p.stride);
        Redraw();
    }
    void Redraw() {
        if (!m_pTexture) return;
        int w = 0, h = 0;
        SDL_GetRendererOutputSize(m_pRenderer, &w, &h);
        const double scale = std::min(double(w) / m_nWidth, double(h) / m_nHeight);
        SDL_Rect dst;
        dst.w = static_cast<int>(m_nWidth * scale);
        dst.h = static_cast<int>(m_nHeight * scale);
        dst.x = (w - dst.w) / 2;
        dst.y = (h - dst.h) / 2;
        SDL_SetRenderDrawColor(m_pRenderer, 0, 0, 0, 255);
        SDL_RenderClear(m_pRenderer);
        SDL_RenderCopy(m_pRenderer, m_pTexture, nullptr, &dst);
        SDL_RenderPresent(m_pRenderer);
    }
    // false when the user closed the window.
    bool Pump() {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (e.type == SDL_QUIT) return false;
            if (e.type == SDL_WINDOWEVENT) Redraw();
        }
        return true;
    }

private:
    bool m_bStarted = false;
    SDL_Window* m_pWindow = nullptr;
    SDL_Renderer* m_pRenderer = nullptr;
    SDL_Texture* m_pTexture = nullptr;
    int m_nWidth = 0, m_nHeight = 0, m_nBits = 0;
};

Settings ParseSettings(int argc, char** argv) {
    Settings s;
    Options o(kProgram,
              "Shows the screen that a vantrel-send shares: in a window when a display is\n"
              "there, or as PNG snapshots (--png) when headless.");
    o.String("connect", &s.connect, "ADDR:PORT", "the sender (default 127.0.0.1:7878)");
    o.String("png", &s.png, "DIR", "write decoded pictures as PNGs into DIR");
    o.Int("every", &s.every, 1, 1000000, "with --png, every Nth decoded picture (default 1)");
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
    const bool haveDisplay = display && *display;
    const bool wantWindow = !s.noWindow && (s.window || s.png.empty());
    if (wantWindow && !haveDisplay && s.png.empty()) {
        Note(kProgram, "no display (DISPLAY is not set); use --png DIR to write snapshots");
        return 2;
    }
    if (!s.png.empty() && !MakeFolder(s.png, why)) {
        Note(kProgram, why);
        return 2;
    }
    Window window;
    if (wantWindow && haveDisplay && !window.Open(why)) {
        Note(kProgram, why);
        return 1;
    }
    const bool showing = wantWindow && haveDisplay;

    const int fd = ConnectTcp(host, port, why);
    if (fd < 0) {
        Note(kProgram, why);
        return 1;
    }
    const std::string peer = host + ":" + std::to_string(port);
    if (!SendAll(fd, MakeHello(kRoleViewer))) {
        Note(kProgram, "the connection to " + peer + " failed at once");
        close(fd);
        return 1;
    }

    InstallStopSignals();
    ShowEngineLog(s.log);
    vantrel::browse::SetPresentationInterval(s.maxFps == 0 ? 0 : 1000 / s.maxFps);
    IVideoEngineBrowse* browse = IVideoEngineBrowse::Instance();
    // Only the newest picture matters to a viewer.
    PictureSink sink(browse, 1);
    browse->VEBrowseBegin(1, &sink);

    // Loss shows up as a broken frame; the viewer then asks for a key frame,
    // as a client would send a loss report.
    bool lossSeen = false;
    FrameAssembler assembler(nullptr, [&lossSeen](const std::string&) { lossSeen = true; });
    FrameReader reader(Peer::kSender);
    StatusLine status(!s.quiet);
    const std::uint64_t startUs = NowUs();
    std::uint64_t snapshots = 0, decoded = 0, bytes = 0, lastStatusUs = 0;
    std::string ending;
    int result = 0;
    DecodedPicture latest;
    const Picture& picture = latest.picture;
    while (!StopRequested()) {
        if (s.duration > 0 && NowUs() - startUs >= s.duration * 1e6) break;
        if (showing && !window.Pump()) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buffer[65536];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) {
                ending = "the sender closed the connection";
                break;
            }
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                ending = "the connection to " + peer + " failed: " + std::strerror(errno);
                result = 1;
                break;
            }
            if (n > 0) {
                bytes += static_cast<std::uint64_t>(n);
                reader.Feed(buffer, static_cast<std::size_t>(n));
                int channel = 0;
                std::string_view message;
                FrameReader::Result r;
                while ((r = reader.Next(channel, message)) == FrameReader::Result::kFrame) {
                    const auto length = static_cast<std::uint32_t>(message.size());
                    const ParsedMessage m = ParseMessage(message.data(), length);
                    if (m.kind == ParsedMessage::Kind::kScreenInfo) assembler.OnScreenInfo();
                    if (m.kind == ParsedMessage::Kind::kFragment) assembler.OnFragment(m, channel);
                    browse->OnData(message.data(), length, channel);
                }
                if (r == FrameReader::Result::kError) {
                    ending = "closing the connection to " + peer + ": " + reader.Error() +
                             " (at byte " + std::to_string(reader.ErrorOffset()) + ")";
                    result = 1;
                    break;
                }
                if (lossSeen) {
                    lossSeen = false;
                    SendAll(fd, MakeFrame(kChannelKeyFrameRequest, {}));
                }
            }
        }
        if (sink.Take(latest)) {
            ++decoded;
            if (showing) window.Show(picture);
            if (!s.png.empty() && decoded % static_cast<std::uint64_t>(s.every) == 0) {
                char name[64];
                std::snprintf(name, sizeof name, "/view-%06llu.png",
                              static_cast<unsigned long long>(++snapshots));
                if (!WritePngAtomically(s.png + name, picture, why)) Note(kProgram, why);
                if (s.count > 0 && snapshots >= static_cast<std::uint64_t>(s.count)) break;
            }
        }
        const std::uint64_t now = NowUs();
        if (now - lastStatusUs >= 500000) {
            char line[160];
            std::snprintf(line, sizeof line, "received %.1f MB  pictures %llu  %dx%d",
                          static_cast<double>(bytes) / 1e6,
                          static_cast<unsigned long long>(decoded), picture.width, picture.height);
            status.Update(line);
            lastStatusUs = now;
        }
    }
    status.Finish();
    browse->VEBrowseEnd();
    IVideoEngineBrowse::Release();
    close(fd);
    if (!ending.empty() && (!s.quiet || result != 0)) Note(kProgram, ending);
    return result;
}
