// What the share's choice costs per captured frame at 720p, 1080p and 4K, each
// under a private Xvfb: the screen without XDamage (every grab whole), the
// screen with XDamage unchanged and with one text line's worth of change per
// frame, one window through XComposite (unchanged and with a line of change),
// and the application-share mask over five windows. Through the capture
// source at 24 bits to a sink that does nothing. Prints a Markdown table.
//
//   vantrel-capture-choice-bench [--frames N] [--smoke]

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/recorder_source_internal.h"
#include "capture/x11_screen_internal.h"
#include "capture/x11_window_internal.h"
#include "testsupport/xvfb_test_server.h"

namespace {

using namespace vantrel::quimbro;
using Clock = std::chrono::steady_clock;

// Touches the first byte of each frame through a volatile store, so the picture is really read but
// the sink's own cost stays negligible.
class NullSink final : public IRecorderVideoSink {
public:
    void OnSourceEvent(std::uint32_t, std::uint32_t) override {}
    void OnScreenInfo(const RecorderScreenInfo*, std::uint32_t) override {}
    void OnFrame(const RecorderFrame* frame) override { m_nLast = frame->pPicture[0]; }
    volatile unsigned char m_nLast = 0;
};

// Median milliseconds of `capture`, with `between` (not timed) before each.
double Median(int frames, const std::function<bool()>& capture,
              const std::function<void()>& between) {
    // Five untimed rounds even when fewer frames are measured. They include `between`, so the
    // warm-up sees the same kind of change as the timed rounds, and their failures are ignored.
    for (int i = 0; i < 5; ++i) {
        between();
        capture();
    }
    std::vector<double> ms;
    for (int i = 0; i < frames; ++i) {
        // Stays ahead of the clock read, so the drawing and the wait for the server are not
        // charged to the capture.
        between();
        const auto t0 = Clock::now();
        if (!capture()) {
            std::fprintf(stderr, "capture failed\n");
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // The upper middle sample for an even count. `frames` must be at least 1, which main ensures.
    return ms[ms.size() / 2];
}

// Draws a line of "text" (a 64 x 13 box, the size of eight characters) at a
// new place in `window` and waits until the server has drawn it.
class Typist {
public:
    // Opens its own connection and draws into a window that another client created, which X allows
    // by window id. The window must exist already, since the graphics context is created against
    // it.
    Typist(const std::string& display, xcb_window_t window, int width, int height)
        : m_pConnection(xcb_connect(display.c_str(), nullptr)),
          m_hWindow(window),
          m_nWidth(width),
          m_nHeight(height) {
        m_hGc = xcb_generate_id(m_pConnection);
        const std::uint32_t colour = 0x101010;
        xcb_create_gc(m_pConnection, m_hGc, window, XCB_GC_FOREGROUND, &colour);
    }
    // Closing the connection also makes the server release the graphics context.
    ~Typist() { xcb_disconnect(m_pConnection); }
    void Type() {
        // A 640 x 360 window gives (640 - 64) / 64 = 9 columns and (360 - 13) / 13 = 26 rows. The
        // lower limit of 1 keeps the remainders below from dividing by zero in a tiny window.
        const int columns = std::max(1, (m_nWidth - 64) / 64),
                  rows = std::max(1, (m_nHeight - 13) / 13);
        // Walks along a row, then down, and wraps at the bottom. With 9 columns, step 10 lands at
        // x = 64, y = 13.
        const xcb_rectangle_t r{static_cast<std::int16_t>(64 * (m_nStep % columns)),
                                static_cast<std::int16_t>(13 * ((m_nStep / columns) % rows)), 64,
                                13};
        ++m_nStep;
        // Taken after the increment, so the first box is dark and consecutive boxes alternate
        // between dark and light.
        const std::uint32_t colour = (m_nStep & 1) ? 0x101010 : 0xE0E0E0;
        xcb_change_gc(m_pConnection, m_hGc, XCB_GC_FOREGROUND, &colour);
        xcb_poly_fill_rectangle(m_pConnection, m_hWindow, m_hGc, 1, &r);
        // The server handles a connection's requests in order, so the reply to this otherwise
        // unneeded query shows that the fill has been processed. Without the wait, the capture
        // could run before the change exists. The caller owns the reply and frees it.
        std::free(
            xcb_get_input_focus_reply(m_pConnection, xcb_get_input_focus(m_pConnection), nullptr));
    }

private:
    xcb_connection_t* m_pConnection;
    xcb_window_t m_hWindow;
    xcb_gcontext_t m_hGc = 0;
    int m_nWidth, m_nHeight;
    int m_nStep = 0;
};

// A source that is started as soon as it is constructed. It hands the address of its own `sink` to
// `source`, so an object of this type must stay where it is and not be copied or moved. The share
// flag and the process list are set before the start.
struct Source {
    Source(BackendFactory factory, int flag, const std::vector<std::uint32_t>& processes = {})
        : source(std::move(factory)) {
        source.SetShareFlag(flag);
        for (std::uint32_t p : processes) source.AddProcess(p);
        if (source.Initialize(&sink, 24) != 0 || source.BeginRecord() == 0) {
            std::fprintf(stderr, "the capture source did not start\n");
            std::exit(1);
        }
    }
    bool Capture() { return source.CaptureFrame() == 0; }
    CRecorderVideoSource source;
    NullSink sink;
};

}  // namespace

// Measures all choices for one size under one server and stores them as a column. The table is
// printed only after the last size, because its rows run across the sizes.
int main(int argc, char** argv) {
    int frames = 200;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) {
            // Zero, negative or non-numeric input becomes 1, as the median needs at least one
            // sample.
            frames = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--smoke") {
            smoke = true;
            frames = 3;
        } else {
            std::fprintf(stderr, "usage: %s [--frames N] [--smoke]\n", argv[0]);
            return 2;
        }
    }
    struct Size {
        const char* name;
        int width, height;
    };
    std::vector<Size> sizes = {{"720p", 1280, 720}, {"1080p", 1920, 1080}, {"4K", 3840, 2160}};
    if (smoke) sizes.resize(1);
    std::printf(
        "Capture by choice, 24 bit through the capture source, median ms per frame, %d "
        "frames\n\n",
        frames);
    std::printf("| %-46s |", "what");
    for (const Size& s : sizes) std::printf(" %8s |", s.name);
    // 48 dashes cover the 46-character label and the space on each side of it.
    std::printf("\n|%s|", std::string(48, '-').c_str());
    for (std::size_t i = 0; i < sizes.size(); ++i) std::printf("---------:|");
    std::printf("\n");

    std::vector<std::vector<double>> columns;
    for (const Size& size : sizes) {
        // One server per size. It is declared before the clients and sources, so they are
        // destroyed first at the end of each pass.
        testing::XvfbServer server(size.width, size.height);
        if (!server.IsRunning()) {
            std::fprintf(stderr, "%s\n", server.Error().c_str());
            return 1;
        }
        const std::string display = server.Display();
        testing::XTestClient client(display);
        // A terminal-like window with the pointer over it, four more around.
        const int w = size.width, h = size.height;
        // The last argument, 100, is the process number by which the application share below
        // selects this window.
        const xcb_window_t terminal =
            client.CreateWindow(w / 8, h / 8, w / 2, h / 2, 0xF0F0F0, 100);
        std::vector<std::unique_ptr<testing::XTestClient>> others;
        for (int k = 0; k < 4; ++k) {
            // At 1280x720 these windows are 320 x 240 at x = 80, 336, 592 and 848, starting at y =
            // 360. They overlap each other and the lower part of the terminal, so the
            // application-share mask has covered areas to work out. Their process numbers are 200
            // to 203.
            others.push_back(std::make_unique<testing::XTestClient>(display));
            others.back()->CreateWindow(w / 16 + k * w / 5, h / 2 + k * h / 20, w / 4, h / 3,
                                        0x204060 + 0x201000 * k, 200 + k);
        }
        client.WarpPointer(w / 3, h / 3);
        Typist typist(display, terminal, w / 2, h / 2);
        auto none = [] {};
        auto type = [&] { typist.Type(); };
        auto screen = [&](bool damage) {
            // `damage` is captured by value because it is a parameter of the outer lambda and is
            // gone by the time the source calls this factory. `display` outlives every source in
            // this pass, so a reference is enough.
            return [&display, damage](std::string& e) -> std::unique_ptr<ICaptureBackend> {
                X11ScreenOptions options;
                options.display = display.c_str();
                options.allowDamage = damage;
                return CX11Screen::Open(options, e);
            };
        };
        std::vector<double> column;
        {
            // Each block ends its source before the next one opens, so the choices do not capture
            // side by side on one server.
            Source s(screen(false), 1);
            column.push_back(Median(
                frames, [&] { return s.Capture(); }, none));
        }
        {
            Source s(screen(true), 1);
            column.push_back(Median(
                frames, [&] { return s.Capture(); }, none));
            // Reuses the source that just measured the unchanged screen, so the two rows differ
            // only in the box drawn before each capture.
            column.push_back(Median(
                frames, [&] { return s.Capture(); }, type));
        }
        {
            const auto window = [&](std::string& e) -> std::unique_ptr<ICaptureBackend> {
                X11WindowOptions options;
                options.display = display.c_str();
                options.window = terminal;
                return CX11Window::Open(options, e);
            };
            Source s(window, 1);
            column.push_back(Median(
                frames, [&] { return s.Capture(); }, none));
            column.push_back(Median(
                frames, [&] { return s.Capture(); }, type));
        }
        {
            // Flag 0 with a process list selects the application share: 100 is the terminal and
            // 201 the second of the four other windows, two of five in all.
            Source s(screen(true), 0, {100, 201});
            column.push_back(Median(
                frames, [&] { return s.Capture(); }, none));
            column.push_back(Median(
                frames, [&] { return s.Capture(); }, type));
        }
        // The seven values must stay in the order of `rows` below, which looks them up by index
        // with no check on the length.
        columns.push_back(column);
    }
    const char* rows[] = {"screen, no XDamage (whole grab + convert)",
                          "screen, XDamage, unchanged",
                          "screen, XDamage, one text line changed",
                          "window (XComposite, w/2 x h/2), unchanged",
                          "window, one text line changed",
                          "application share, five windows, two shared",
                          "application share, one text line changed"};
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        std::printf("| %-46s |", rows[r]);
        for (const auto& c : columns) std::printf(" %8.3f |", c[r]);
        std::printf("\n");
    }
    return 0;
}
