// Capture benchmark: one 1920x1080 picture from the X11 screen of a private
// Xvfb, through MIT-SHM and through the plain GetImage fallback, and the
// synthetic desktop's rendering; each alone (the backend's grab) and through
// the capture source to a sink that does nothing (grab, conversion to the
// requested depth, callbacks); and 24-bit captures through MIT-SHM with
// several band counts taken in turn. Prints a Markdown table of per-frame
// times.
//
//   vantrel-capture-bench [--frames N] [--width W] [--height H] [--smoke]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/quimbro.h"
#include "capture/recorder_source_internal.h"
#include "capture/synthetic_desktop_internal.h"
#include "capture/x11_screen_internal.h"
#include "testsupport/xvfb_test_server.h"

namespace {

using namespace vantrel::quimbro;
using Clock = std::chrono::steady_clock;

// All values are in milliseconds per frame. They start at zero, which the running sums for the
// mean rely on.
struct Stats {
    double median = 0, mean = 0, p95 = 0, best = 0;
};

// Runs the callback up to five times without timing or checking it, then times `frames` calls and
// sorts the samples so that each figure is read by rank. A failure in the timed part ends the
// whole program, so no row comes from a partial run. `frames` must be at least 1, since an empty
// sample list would be indexed; main refuses less.
Stats Measure(int frames, const std::function<bool()>& once) {
    for (int i = 0; i < std::min(frames, 5); ++i) once();  // warm-up: buffers, first screen info
    std::vector<double> ms;
    for (int i = 0; i < frames; ++i) {
        const auto t0 = Clock::now();
        if (!once()) {
            std::fprintf(stderr, "capture failed\n");
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    Stats s;
    // With an even count this takes the upper of the two middle samples: 200 samples give index
    // 100, the 101st smallest.
    s.median = ms[ms.size() / 2];
    // 200 samples give index 190. The three samples of a smoke run give 285 / 100 = 2, so there
    // p95 is simply the slowest frame.
    s.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    s.best = ms.front();
    for (double v : ms) s.mean += v / static_cast<double>(ms.size());
    return s;
}

void Row(const char* what, const Stats& s) {
    std::printf("| %-44s | %8.3f | %8.3f | %8.3f | %8.3f |\n", what, s.median, s.mean, s.p95,
                s.best);
}

// Every grab takes the whole picture (no XDamage): what these rows measure.
X11ScreenOptions WholeGrabs(const std::string& display, bool shm) {
    X11ScreenOptions options;
    options.display = display.c_str();
    options.allowShm = shm;
    options.allowDamage = false;
    return options;
}

// Reads one byte of each delivered picture into a volatile field, so the compiler cannot drop the
// access, while the sink adds almost nothing to the measured time.
class NullSink final : public IRecorderVideoSink {
public:
    void OnSourceEvent(std::uint32_t, std::uint32_t) override {}
    void OnScreenInfo(const RecorderScreenInfo*, std::uint32_t) override {}
    void OnFrame(const RecorderFrame* frame) override { m_nLast = frame->pPicture[0]; }
    volatile unsigned char m_nLast = 0;
};

// Builds a fresh source around the given backend and times whole CaptureFrame calls. Opening and
// starting happen before Measure and are not counted.
Stats SourceCapture(int frames, int bits, const BackendFactory& factory) {
    CRecorderVideoSource source(factory);
    NullSink sink;
    source.SetShareFlag(1);  // the whole desktop
    // The two calls report success in opposite ways: Initialize returns 0, BeginRecord returns
    // something other than 0.
    if (source.Initialize(&sink, bits) != 0 || source.BeginRecord() == 0) {
        std::fprintf(stderr, "the capture source did not start\n");
        std::exit(1);
    }
    return Measure(frames, [&] { return source.CaptureFrame() == 0; });
}

// 24-bit captures through MIT-SHM with several band layouts, taken in turn
// frame by frame from one source, so that the noise of a shared machine falls
// on all of them alike. One band: the whole picture is taken, then converted.
void BandLayouts(int frames, const std::string& display) {
    const int layouts[] = {1, 4, 6, 8, 16};
    constexpr int kLayouts = static_cast<int>(std::size(layouts));
    // Borrowed pointer to the backend that the source owns. The factory fills it in, and it is
    // used below without a null check, so the factory must have run before the first capture.
    CX11Screen* screen = nullptr;
    const BackendFactory factory = [&](std::string& e) -> std::unique_ptr<ICaptureBackend> {
        auto x = CX11Screen::Open(WholeGrabs(display, true), e);
        // Must be read before the return, which moves the ownership out of `x`.
        screen = x.get();
        return x;
    };
    CRecorderVideoSource source(factory);
    NullSink sink;
    source.SetShareFlag(1);
    if (source.Initialize(&sink, 24) != 0 || source.BeginRecord() == 0) {
        std::fprintf(stderr, "the capture source did not start\n");
        std::exit(1);
    }
    // Counts every capture, warm-up included, and so decides whose turn it is.
    int turn = 0;
    auto once = [&] {
        screen->SetBands(layouts[turn++ % kLayouts]);
        return source.CaptureFrame() == 0;
    };
    // Two unchecked warm-up captures per layout. The ten calls are a multiple of the five layouts,
    // so the timed part starts again at the first one.
    for (int i = 0; i < 2 * kLayouts; ++i) once();
    std::vector<std::vector<double>> ms(kLayouts);
    // 200 frames mean 1000 captures here, exactly 200 for each layout.
    for (int i = 0; i < frames * kLayouts; ++i) {
        // Taken before the capture, because once() advances `turn`; read afterwards, it would file
        // the time under the next layout.
        const int index = turn % kLayouts;
        const auto t0 = Clock::now();
        if (!once()) {
            std::fprintf(stderr, "capture failed\n");
            std::exit(1);
        }
        ms[index].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    for (int k = 0; k < kLayouts; ++k) {
        std::vector<double>& v = ms[k];
        std::sort(v.begin(), v.end());
        Stats s;
        // Same rank rules as in Measure, so these rows can be compared with the others. Each list
        // holds `frames` samples and is not empty.
        s.median = v[v.size() / 2];
        s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
        s.best = v.front();
        for (double x : v) s.mean += x / static_cast<double>(v.size());
        const std::string what = "  in turn: " + std::to_string(layouts[k]) + " band(s)";
        Row(what.c_str(), s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 200, width = 1920, height = 1080;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) {
            frames = std::atoi(argv[++i]);
        } else if (a == "--width" && i + 1 < argc) {
            width = std::atoi(argv[++i]);
        } else if (a == "--height" && i + 1 < argc) {
            height = std::atoi(argv[++i]);
        } else if (a == "--smoke") {
            // Options apply in the order given: a size or frame count after --smoke still replaces
            // the smoke values, one before it is lost.
            frames = 3;
            width = 320;
            height = 240;
        } else {
            std::fprintf(stderr, "usage: %s [--frames N] [--width W] [--height H] [--smoke]\n",
                         argv[0]);
            return 2;
        }
    }
    // atoi turns text that is not a number into 0, so a mistyped frame count is caught here too.
    if (frames < 1 || !CSyntheticDesktop::IsValidSize(width, height)) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }

    std::printf("Capture of a %dx%d picture, %d frames, milliseconds per frame\n\n", width, height,
                frames);
    std::printf("| %-44s | %8s | %8s | %8s | %8s |\n", "what", "median", "mean", "p95", "best");
    std::printf("|%s|---------:|---------:|---------:|---------:|\n", std::string(46, '-').c_str());

    testing::XvfbServer server(width, height);
    if (!server.IsRunning()) {
        // Without a server the table gets a placeholder row and the synthetic rows below are still
        // measured.
        std::printf("| %-44s | %8s | %8s | %8s | %8s |\n", "X11 (Xvfb not available)", "-", "-",
                    "-", "-");
    } else {
        testing::XTestClient client(server.Display());
        // Something on the screen, and the pointer over it.
        client.CreateWindow(width / 8, height / 8, width / 2, height / 2, 0x3070B0);
        // At 1920x1080 the pointer goes to (640, 360), inside the window that spans (240, 135) to
        // (1200, 675).
        client.WarpPointer(width / 3, height / 3);
        const std::string display = server.Display();
        for (const bool shm : {true, false}) {
            std::string error;
            auto screen = CX11Screen::Open(WholeGrabs(display, shm), error);
            if (!screen) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            CapturedImage image;
            const Stats grab = Measure(frames, [&] { return screen->Grab(0, image); });
            // allowShm only permits MIT-SHM. Without this check, a fallback to GetImage would be
            // printed under the wrong label.
            if (screen->UsingShm() != shm) {
                std::fprintf(stderr, "MIT-SHM %s unexpectedly\n", shm ? "unavailable" : "used");
                return 1;
            }
            Row(shm ? "X11 grab, MIT-SHM (BGRX + pointer)" : "X11 grab, GetImage (BGRX + pointer)",
                grab);
            // Opens a separate backend for each source, besides the `screen` used for the bare
            // grabs. The references it captures are only used within this pass of the loop.
            const BackendFactory factory = [&](std::string& e) -> std::unique_ptr<ICaptureBackend> {
                return CX11Screen::Open(WholeGrabs(display, shm), e);
            };
            Row(shm ? "X11 CaptureFrame 24 bit, MIT-SHM" : "X11 CaptureFrame 24 bit, GetImage",
                SourceCapture(frames, 24, factory));
            // BandLayouts asks for MIT-SHM itself, so running it in the second pass too would only
            // repeat the same rows.
            if (shm) BandLayouts(frames, display);
            Row(shm ? "X11 CaptureFrame 32 bit, MIT-SHM" : "X11 CaptureFrame 32 bit, GetImage",
                SourceCapture(frames, 32, factory));
        }
    }

    CSyntheticDesktop desktop(width, height);
    // Also advances during the warm-up, so no two renders get the same frame number; with five
    // warm-up calls the timed ones start at 5.
    std::uint32_t n = 0;
    Row("synthetic desktop render", Measure(frames, [&] {
            desktop.Render(n++);
            return true;
        }));
    const BackendFactory synthetic = [&](std::string&) -> std::unique_ptr<ICaptureBackend> {
        return std::make_unique<CSyntheticDesktop>(width, height);
    };
    Row("synthetic CaptureFrame 24 bit", SourceCapture(frames, 24, synthetic));
    Row("synthetic CaptureFrame 32 bit", SourceCapture(frames, 32, synthetic));
    return 0;
}
