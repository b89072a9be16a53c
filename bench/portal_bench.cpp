// Portal capture benchmark: the capture source on the desktop portal's screen
// cast of a private headless sway (testsupport/wayland_session.h), against the
// X11 screen of a private Xvfb of the same size (MIT-SHM), at 1280x720 and
// 1920x1080:
// - per frame, CaptureFrame delivering a 24-bit picture to a sink that does
//   nothing, paced at 30 frames a second as a share is: on a static screen,
//   and on a changing one (a terminal printing ten lines a second for the
//   portal; the X11 path costs the same either way, it always grabs);
// - for the portal, the copy of each new picture on PipeWire's thread is not
//   on the capture thread and so not in these figures, but its effect is:
//   the row "changing" includes any wait for the frame lock;
// - the time from VEShareBegin (the whole sharing engine, portal dialog
//   included, answered at once by the test desktop) to the first captured
//   frame, over several shares, portal (on the changing screen: the
//   compositor here sends a picture to a later share only once the screen
//   changes) and X11.
// Prints Markdown tables (milliseconds).
//
//   vantrel-portal-bench [--frames N] [--shares N] [--smoke]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/portal_screencast_internal.h"
#include "capture/quimbro.h"
#include "capture/recorder_source_internal.h"
#include "capture/x11_screen_internal.h"
#include "share/IVideoEngineShare.h"
#include "testsupport/wayland_session.h"
#include "testsupport/xvfb_test_server.h"

namespace {

using namespace vantrel::quimbro;
using Clock = std::chrono::steady_clock;

struct Stats {
    double median = 0, mean = 0, p95 = 0, best = 0;
};

// Ends the run: unwinds to main, so that the desktops and servers started so
// far are stopped by their destructors.
[[noreturn]] void Fail(const std::string& why) {
    throw std::runtime_error(why);
}

Stats Summarise(std::vector<double> ms) {
    Stats s;
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    s.median = ms[ms.size() / 2];
    s.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    s.best = ms.front();
    for (double v : ms) s.mean += v / static_cast<double>(ms.size());
    return s;
}

void Row(const std::string& what, const Stats& s) {
    std::printf("| %-46s | %8.3f | %8.3f | %8.3f | %8.3f |\n", what.c_str(), s.median, s.mean,
                s.p95, s.best);
    std::fflush(stdout);
}

class NullSink final : public IRecorderVideoSink {
public:
    void OnSourceEvent(std::uint32_t, std::uint32_t) override {}
    void OnScreenInfo(const RecorderScreenInfo*, std::uint32_t) override {}
    void OnFrame(const RecorderFrame* frame) override { m_nLast = frame->pPicture[0]; }
    volatile unsigned char m_nLast = 0;
};

// CaptureFrame times, one capture every 33 ms.
Stats PacedCaptures(int frames, const BackendFactory& factory,
                    const std::function<void()>& repaint = {}) {
    CRecorderVideoSource source(factory);
    NullSink sink;
    if (source.Initialize(&sink, 24) != 0 || source.BeginRecord() == 0) {
        Fail("the capture source did not start");
    }
    // A screen cast has no picture until the compositor sends its first (3:
    // nothing to take yet); on a loaded machine that may follow the stream's
    // start by seconds, and on a still screen the compositor here sends it
    // only once: lost while the stream was set up (seen with two processors
    // busy), nothing comes until the screen changes. `repaint` changes it
    // then. The measurement starts after the first picture.
    const auto start = Clock::now();
    const auto firstBy = start + std::chrono::seconds(30);
    bool repainted = false;
    int rc = 3;
    while (rc == 3 && Clock::now() < firstBy) {
        rc = source.CaptureFrame();
        if (rc != 3) break;
        if (repaint && !repainted && Clock::now() - start > std::chrono::seconds(3)) {
            repaint();
            repainted = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    if (rc != 0) Fail(rc == 3 ? "no first picture in 30 s" : "capture failed");
    std::vector<double> ms;
    auto next = Clock::now();
    for (int i = 0; i < frames + 5; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(33);
        const auto t0 = Clock::now();
        if (source.CaptureFrame() != 0) {
            Fail("capture failed");
        }
        if (i >= 5)
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    source.EndRecord();
    return Summarise(ms);
}

BackendFactory PortalFactory() {
    return [](std::string& error) -> std::unique_ptr<ICaptureBackend> {
        PortalRequest request;
        std::string token;
        return CPortalScreenCast::Open(request, 60000, 10000, token, error);
    };
}

// Time from VEShareBegin to the first frame the source delivers, per share.
class FirstFrame {
public:
    static void Observe(void* context, const RecorderScreenInfo&, const RecorderFrame&) {
        auto* self = static_cast<FirstFrame*>(context);
        std::lock_guard lock(self->m_csSeen);
        if (!self->m_bSeen) self->m_Seen = Clock::now();
        self->m_bSeen = true;
        self->m_cvSeen.notify_all();
    }
    Stats Measure(int shares) {
        std::vector<double> ms;
        for (int i = 0; i < shares; ++i) {
            {
                std::lock_guard lock(m_csSeen);
                m_bSeen = false;
            }
            SetFrameObserver(Observe, this);
            IVideoEngineShare* share = IVideoEngineShare::Instance();
            const auto t0 = Clock::now();
            if (share == nullptr || share->VEShareBegin(0, &m_Sink, 30, 30) != 0) {
                SetFrameObserver(nullptr, nullptr);
                IVideoEngineShare::Release();
                Fail("VEShareBegin failed");
            }
            std::unique_lock lock(m_csSeen);
            if (!m_cvSeen.wait_for(lock, std::chrono::seconds(20), [&] { return m_bSeen; })) {
                lock.unlock();
                SetFrameObserver(nullptr, nullptr);
                IVideoEngineShare::Release();
                Fail("no first frame");
            }
            ms.push_back(std::chrono::duration<double, std::milli>(m_Seen - t0).count());
            lock.unlock();
            share->VEShareEnd();
            SetFrameObserver(nullptr, nullptr);
        }
        IVideoEngineShare::Release();
        return Summarise(ms);
    }

private:
    class Sink final : public IVideoShareDataSink {
    public:
        int OnShareInfo(int, std::uint32_t, const char*) override { return 0; }
        int OnShareData(int, std::uint32_t, const char*) override { return 0; }
    } m_Sink;
    std::mutex m_csSeen;
    std::condition_variable m_cvSeen;
    bool m_bSeen = false;      // Guarded by m_csSeen.
    Clock::time_point m_Seen;  // Guarded by m_csSeen.
};

}  // namespace

int main(int argc, char** argv) {
    int frames = 150, shares = 5;
    std::vector<std::pair<int, int>> sizes{{1280, 720}, {1920, 1080}};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) {
            frames = std::atoi(argv[++i]);
        } else if (a == "--shares" && i + 1 < argc) {
            shares = std::atoi(argv[++i]);
        } else if (a == "--smoke") {
            frames = 3;
            shares = 1;
            sizes = {{320, 240}};
        } else {
            std::fprintf(stderr, "usage: %s [--frames N] [--shares N] [--smoke]\n", argv[0]);
            return 2;
        }
    }
    try {
        std::printf(
            "| capture, 24-bit, paced at 30 fps (ms per frame) | median | mean | p95 | best |\n");
        std::printf("|---|---:|---:|---:|---:|\n");
        std::vector<std::pair<std::string, Stats>> firstFrames;
        for (const auto& [w, h] : sizes) {
            const std::string size = std::to_string(w) + "x" + std::to_string(h);
            for (const bool ticker : {false, true}) {
                vantrel::testing::WaylandSession session;
                if (!session.Start(w, h, 0x2050A0, ticker)) Fail(session.Error());
                // One step off the background and back: the screen is still
                // again before the measurement starts.
                const auto repaint = [&session] {
                    session.Run(
                        "swaymsg output HEADLESS-1 bg '#2050A1' solid_color && "
                        "swaymsg output HEADLESS-1 bg '#2050A0' solid_color");
                };
                Row(size + " portal, " + (ticker ? "changing screen" : "static screen"),
                    PacedCaptures(frames, PortalFactory(), repaint));
                if (ticker) {  // a share on an unchanged screen may wait for a change
                    UsePortalScreenCast();
                    firstFrames.emplace_back(size + " portal", FirstFrame().Measure(shares));
                    UseX11Screen();
                }
            }
            testing::XvfbServer xvfb(w, h);
            if (!xvfb.IsRunning()) Fail(xvfb.Error());
            const std::string display = xvfb.Display();
            Row(size + " X11 (MIT-SHM)", PacedCaptures(frames, [&](std::string& e) {
                    return std::unique_ptr<ICaptureBackend>(
                        CX11Screen::Open(display.c_str(), true, e));
                }));
            UseX11Screen(display.c_str());
            firstFrames.emplace_back(size + " X11", FirstFrame().Measure(shares));
            UseX11Screen();
        }
        std::printf("\n| VEShareBegin to the first frame (ms) | median | mean | p95 | best |\n");
        std::printf("|---|---:|---:|---:|---:|\n");
        for (const auto& [what, stats] : firstFrames) Row(what, stats);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-portal-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
