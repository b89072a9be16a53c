// Capture-to-picture latency of the viewing engine on the real codec: the
// sharing engine captures the synthetic desktop and encodes it; an in-process
// transport hands every message to a viewing engine on the calling thread of
// the sink. For each presented picture the time from the capture of the
// newest decoded frame to OnPictureReady is taken. Also the process's RSS over
// the run and how long VEBrowseEnd takes while the render thread waits.
//
//   vantrel-viewer-latency-bench [--seconds S] [--size WxH] [--fps N] [--smoke]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browse/video_browse_internal.h"
#include "capture/quimbro.h"
#include "codec/faldeno_internal.h"
#include "share/IVideoEngineShare.h"
#include "util/h/RtLog.h"

namespace {

using Clock = std::chrono::steady_clock;

// Installed by main as the log sink, so engine log lines are discarded and stay out of the printed
// results.
void DropLine(void*, int, const char*) {}

double MsSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The second field of statm is the resident page count, taken here as pages of 4 KiB. Where the
// file cannot be read the result is 0.
long RssKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4;
}

// Capture times by frame number, as the share engine numbers its frames.
struct Timeline {
    // Shared by three parties: ObserveFrame stamps a capture, Transport files the stamp under a
    // frame number, and LatencySink looks it up on the render thread.
    std::mutex mutex;
    Clock::time_point lastCapture;             // Guarded by mutex.
    std::vector<Clock::time_point> captureOf;  // Guarded by mutex. By frame number.
};

// The frame has no number yet at this point, so only the time is kept; Transport assigns it when
// the frame's first fragment comes out.
void ObserveFrame(void* context, const RecorderScreenInfo&, const RecorderFrame&) {
    auto* t = static_cast<Timeline*>(context);
    std::lock_guard<std::mutex> lock(t->mutex);
    t->lastCapture = Clock::now();
}

// The real codec, counting the viewer's decodes: the k-th Decode is frame k,
// since nothing is lost in process and frames are decoded in order.
class CountingCodec final : public IVideoDecoder {
public:
    int Init(int b, int w, int h) override { return m_Real.Init(b, w, h); }
    int Decode(unsigned char** out, int* len, const unsigned char* data, int length,
               int isKey) override {
        const int rc = m_Real.Decode(out, len, data, length, isKey);
        // The counter is read before it is raised, so the first call is frame 0. A failed call
        // still uses up its number, which keeps later frames aligned: success, failure, success
        // leaves 0, 0, 2 here.
        if (rc == 0) m_nLastDecoded = m_nDecodes;
        ++m_nDecodes;
        return rc;
    }
    // Render thread (inside OnPictureReady).
    long LastDecoded() const { return m_nLastDecoded; }

private:
    vantrel::CFaldenoDecoder m_Real;
    long m_nDecodes = 0;       // render thread only
    long m_nLastDecoded = -1;  // render thread only
};

// Files the capture time before handing the message on, because the viewer may present the frame
// soon after its last fragment arrives. m_mutex makes the OnData calls run one at a time.
class Transport final : public IVideoShareDataSink {
public:
    Transport(IVideoEngineBrowse* viewer, Timeline& timeline)
        : m_pViewer(viewer), m_Timeline(timeline) {}
    int OnShareInfo(int channelType, std::uint32_t length, const char* data) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pViewer->OnData(data, length, channelType);
        return 0;
    }
    int OnShareData(int channelType, std::uint32_t length, const char* data) override {
        std::uint32_t frameNumber = 0, index = 0;
        // The frame number is in bytes 4 to 7 and the fragment index in byte 9. memcpy avoids an
        // unaligned read, and the unsigned char cast keeps indices above 127 from turning
        // negative.
        std::memcpy(&frameNumber, data + 4, 4);
        index = static_cast<unsigned char>(data[9]);
        // Only the first fragment files the time; a later one could pick up the stamp of a newer
        // capture. The timeline lock ends with this block and must not be held during OnData: the
        // render thread takes it in OnPictureReady while holding the engine's picture lock, so the
        // two could deadlock.
        if (index == 0) {
            std::lock_guard<std::mutex> lock(m_Timeline.mutex);
            if (m_Timeline.captureOf.size() <= frameNumber)
                m_Timeline.captureOf.resize(frameNumber + 1);
            m_Timeline.captureOf[frameNumber] = m_Timeline.lastCapture;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pViewer->OnData(data, length, channelType);
        return 0;
    }

private:
    std::mutex m_mutex;
    IVideoEngineBrowse* m_pViewer;
    Timeline& m_Timeline;
};

class LatencySink final : public IVideoBrowseRenderSink {
public:
    LatencySink(CountingCodec& codec, Timeline& timeline) : m_Codec(codec), m_Timeline(timeline) {}
    int OnPictureFormat(const VERect*, int, int) override { return 0; }
    int OnPictureReady(const VERect*) override {
        // Taken before the lock, so waiting for the mutex does not count as latency.
        const Clock::time_point now = Clock::now();
        const long frame = m_Codec.LastDecoded();
        std::lock_guard<std::mutex> lock(m_Timeline.mutex);
        // The frame is -1 until a decode has succeeded. A picture without a filed capture time
        // adds no latency but still counts in ready.
        if (frame >= 0 && static_cast<std::size_t>(frame) < m_Timeline.captureOf.size())
            latencies.push_back(MsSince(m_Timeline.captureOf[frame], now));
        ready.fetch_add(1);
        return 0;
    }
    std::vector<double> latencies;  // Guarded by m_Timeline.mutex.
    std::atomic<long> ready{0};

private:
    CountingCodec& m_Codec;
    Timeline& m_Timeline;
};

// Picks the nearest rank in a sorted copy, without interpolation. For 20 values, p 95 gives 0.95 *
// 19 + 0.5 = 18.55, so index 18, the second largest. An empty list gives 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Options {
    double seconds = 60;
    int width = 1920, height = 1080, fps = 30;
};

// One complete measurement with its own viewer and timeline, printed as one line. The viewer
// starts before the share and the share stops before the viewer.
void RunOnce(const Options& o, std::uint32_t intervalMs) {
    Timeline timeline;
    auto decoder = std::make_unique<CountingCodec>();
    // Taken before the move below empties decoder; valid until viewer.reset().
    CountingCodec& codec = *decoder;  // owned by the viewer
    BrowseCollaborators parts;
    parts.pDecoder = std::move(decoder);
    parts.pAssembler = std::make_shared<vantrel::protocol::CFragmentAssembler>();
    parts.makeFrameQueue = []() -> std::unique_ptr<IVideoFrameQueue> {
        return CVideoFrameQueue::Create();
    };
    parts.readSettings = [intervalMs] {
        BrowseSettings settings;
        settings.presentationIntervalMs = intervalMs;
        return settings;
    };
    auto viewer = std::make_unique<CVideoBrowse>(std::move(parts));
    LatencySink sink(codec, timeline);
    Transport transport(viewer.get(), timeline);
    // The viewer must be running before the first frame is sent: CountingCodec numbers frames by
    // counting decodes, so a missed frame would shift every lookup in captureOf.
    viewer->VEBrowseBegin(1, &sink);

    vantrel::quimbro::UseSyntheticDesktop(o.width, o.height);
    // Set before VEShareBegin so that the first capture is stamped too.
    vantrel::quimbro::SetFrameObserver(&ObserveFrame, &timeline);
    IVideoEngineShare* share = IVideoEngineShare::Instance();
    if (share == nullptr || share->VEShareBegin(kVEShareModeWholePicture, &transport, 30,
                                                static_cast<std::uint32_t>(o.fps)) != 0) {
        std::fprintf(stderr, "the sharing engine did not start\n");
        std::exit(1);
    }
    const Clock::time_point start = Clock::now();
    std::vector<long> rss;
    long rssAfterWarmUp = 0;
    while (MsSince(start, Clock::now()) < o.seconds * 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const long now = RssKiB();
        rss.push_back(now);
        // Warm-up ends at 5 s or half the run, whichever is sooner: 5000 ms for the default 60 s,
        // 1000 ms for the 2 s of --smoke.
        if (rssAfterWarmUp == 0 &&
            MsSince(start, Clock::now()) >= std::min(5000.0, o.seconds * 500))
            rssAfterWarmUp = now;
    }
    share->VEShareEnd();
    vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
    // Leaves the viewer time to present the last frames before the counts are taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long framesSent;
    {
        std::lock_guard<std::mutex> lock(timeline.mutex);
        // The highest frame number filed plus one.
        framesSent = static_cast<long>(timeline.captureOf.size());
    }

    // End latency: the render thread waits, for its interval or for a frame.
    std::vector<double> ends;
    // Each round finds a session running, and a Begin during a session is refused, so it ends that
    // one first. The pause grows from 0 to 95 ms in steps of 5, so the timed End meets the render
    // thread at different points of its wait. The last Begin restores the running session for the
    // next round.
    for (int i = 0; i < 20; ++i) {
        viewer->VEBrowseEnd();
        viewer->VEBrowseBegin(1, &sink);
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 5 % 100));
        const Clock::time_point before = Clock::now();
        viewer->VEBrowseEnd();
        ends.push_back(MsSince(before, Clock::now()));
        viewer->VEBrowseBegin(1, &sink);
    }
    viewer->VEBrowseEnd();
    std::vector<double> latencies;
    {
        std::lock_guard<std::mutex> lock(timeline.mutex);
        latencies = sink.latencies;
    }
    // The range starts from the first sample equal to the warm-up value; earlier samples, taken
    // while memory was still growing, are skipped.
    long rssMin = rssAfterWarmUp, rssMax = rssAfterWarmUp;
    bool counting = false;
    for (long r : rss) {
        if (r == rssAfterWarmUp) counting = true;
        if (!counting) continue;
        rssMin = std::min(rssMin, r);
        rssMax = std::max(rssMax, r);
    }
    // Frame numbers start at 0, hence the + 1; with nothing decoded, -1 gives 0. This must be read
    // before viewer.reset() destroys the codec.
    const long decodes = codec.LastDecoded() + 1;
    std::printf(
        "interval %4u ms | %dx%d %d fps %.0f s | frames sent %ld decoded %ld presented %ld | "
        "capture->picture p50 %.1f p95 %.1f max %.1f ms | RSS after warm-up %ld KiB, "
        "min %ld max %ld (%.1f %%) | End p50 %.2f max %.2f ms\n",
        intervalMs, o.width, o.height, o.fps, o.seconds, framesSent, decodes, sink.ready.load(),
        Percentile(latencies, 50), Percentile(latencies, 95), Percentile(latencies, 100),
        rssAfterWarmUp, rssMin, rssMax,
        rssMin > 0 ? 100.0 * static_cast<double>(rssMax - rssMin) / static_cast<double>(rssMin)
                   : 0.0,
        Percentile(ends, 50), Percentile(ends, 100));
    std::fflush(stdout);
    viewer.reset();
    IVideoEngineShare::Release();
}

}  // namespace

int main(int argc, char** argv) {
    CRtLog::Instance()->SetSink(&DropLine, nullptr);
    Options o;
    // Options apply from left to right, so a --smoke after --size replaces the size. An option
    // missing its value, or a size not of the form 640x360, falls through to the usage message.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            o.seconds = 2;
            o.width = 640;
            o.height = 360;
        } else if (a == "--seconds" && i + 1 < argc) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--fps" && i + 1 < argc) {
            o.fps = std::atoi(argv[++i]);
        } else if (a == "--size" && i + 1 < argc &&
                   std::sscanf(argv[++i], "%dx%d", &o.width, &o.height) == 2) {
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--size WxH] [--fps N] [--smoke]\n",
                         argv[0]);
            return 2;
        }
    }
    // Both runs use the same options, so the two printed lines differ in the presentation interval
    // alone.
    RunOnce(o, vantrel::browse::kDefaultPresentationIntervalMs);
    RunOnce(o, 0);
    return 0;
}
