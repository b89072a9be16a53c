// vantrel-send: the sharing side of a session over TCP. Captures the screen
// (or the synthetic desktop), encodes it with the sharing engine and serves
// every message to any number of vantrel-view instances.
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "components/quimbro/quimbro.h"
#include "share/IVideoEngineShare.h"
#include "tools/common/capture_choice.h"
#include "tools/common/capture_watch.h"
#include "tools/common/clock.h"
#include "tools/common/console.h"
#include "tools/common/engine_sinks.h"
#include "tools/common/options.h"
#include "tools/common/output_folder.h"
#include "tools/common/picture.h"
#include "tools/common/recording.h"
#include "tools/common/stop_signals.h"
#include "tools/common/tcp.h"
#include "tools/send/viewer_hub.h"

using namespace vantrel::tools;

namespace {

constexpr const char* kProgram = "vantrel-send";
// Key-frame requests from viewers (joins, loss reports) are served at most
// this often; one request answers every viewer at once.
constexpr std::uint64_t kKeyFrameRequestIntervalUs = 250000;

struct Settings {
    std::string listen = "127.0.0.1:7878";
    CaptureChoice capture;
    bool quiet = false, log = false;
    int quality = 30, fps = 5;
    double duration = 0;
    std::string record, png;
    int every = 10, maxQueueKb = 8192;
};

// Keeps every Nth source picture for the main thread to write as a PNG.
struct SourceSnapshots {
    int every = 0;
    std::mutex mutex;
    std::deque<std::pair<std::uint32_t, Picture>> pending;  // Guarded by mutex.
};

void ObserveFrame(void* context, const RecorderScreenInfo& info, const RecorderFrame& frame) {
    auto* snapshots = static_cast<SourceSnapshots*>(context);
    if (frame.nSequence % static_cast<std::uint32_t>(snapshots->every) != 0) return;
    Picture p;
    if (!frame.pPicture || !p.Reset(info.nWidth, info.nHeight, info.nBitsPerPixel) ||
        frame.nLength < p.bytes.size())
        return;
    std::copy(frame.pPicture, frame.pPicture + p.bytes.size(), p.bytes.begin());
    std::lock_guard lock(snapshots->mutex);
    if (snapshots->pending.size() < 8)
        snapshots->pending.emplace_back(frame.nSequence, std::move(p));
}

// The live status line: frames and key frames handed out, the data rate over
// the last two seconds, the viewers and what waits in their queues.
class SendStatus {
public:
    std::string Line(std::uint64_t now, const ViewerHub::Counters& c, std::size_t viewers,
                     bool captureStopped) {
        m_Window.emplace_back(now, c.bytes);
        while (m_Window.size() > 2 && now - m_Window.front().first > 2000000) m_Window.pop_front();
        const double spanS = static_cast<double>(now - m_Window.front().first) / 1e6;
        const double kbps =
            spanS > 0 ? static_cast<double>(c.bytes - m_Window.front().second) * 8 / 1000 / spanS
                      : 0;
        char line[200];
        std::snprintf(line, sizeof line,
                      "frames %llu (%llu key)  %.0f kbit/s  viewers %zu  queued %llu bytes%s",
                      static_cast<unsigned long long>(c.frames),
                      static_cast<unsigned long long>(c.keyFrames), kbps, viewers,
                      static_cast<unsigned long long>(c.queuedBytes),
                      captureStopped ? "  capture stopped" : "");
        return line;
    }

private:
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_Window;  // (time, bytes)
};

void LogLine(const std::string& line) {
    Note(kProgram, line);
}

Settings ParseSettings(int argc, char** argv) {
    Settings s;
    Options o(kProgram,
              "Shares the screen over TCP: every vantrel-view that connects gets the screen\n"
              "format and a key frame at once, then every message.");
    o.String("listen", &s.listen, "ADDR:PORT",
             "where to accept viewers (default 127.0.0.1:7878; port 0 picks one)");
    s.capture.AddFlags(o, "share");
    o.Int("quality", &s.quality, 0, 51, "H.264 quantiser, 0 sharpest .. 51 coarsest (default 30)");
    o.Int("fps", &s.fps, 1, 30, "capture frame rate (default 5)");
    o.Double("duration", &s.duration, 0, 1e6, "seconds to run; 0 until interrupted (default)");
    o.String("record", &s.record, "FILE", "record every message (see vantrel-dump)");
    o.String("png", &s.png, "DIR", "write source pictures as PNGs into DIR");
    o.Int("every", &s.every, 1, 1000000, "with --png, every Nth captured picture (default 10)");
    o.Int("max-queue", &s.maxQueueKb, 64, 1 << 20,
          "KiB queued for one viewer before it is dropped (default 8192)");
    o.Switch("quiet", &s.quiet, "no status line");
    o.Switch("log", &s.log, "show the engine's log lines");
    o.ParseOrExit(argc, argv);
    s.capture.CheckFlags(o);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s = ParseSettings(argc, argv);
    std::string host, why;
    int port = 0;
    if (!SplitHostPort(s.listen, host, port)) {
        Note(kProgram, "--listen: '" + s.listen + "' is not ADDR:PORT");
        return 2;
    }
    if (!s.capture.Choose(why) || (!s.png.empty() && !MakeFolder(s.png, why))) {
        Note(kProgram, why);
        return 2;
    }
    RecordingWriter recorder;
    if (!s.record.empty() && !recorder.Open(s.record, why)) {
        Note(kProgram, why);
        return 2;
    }
    int boundPort = 0;
    const int listenFd = ListenTcp(host, port, boundPort, why);
    if (listenFd < 0) {
        Note(kProgram, why);
        return 1;
    }
    SetNonBlocking(listenFd);
    std::printf("%s: listening on %s:%d\n", kProgram, host.c_str(), boundPort);
    std::fflush(stdout);

    InstallStopSignals();
    ShowEngineLog(s.log);
    s.capture.Apply();
    SourceSnapshots snapshots;
    snapshots.every = s.every;
    if (!s.png.empty()) vantrel::quimbro::SetFrameObserver(ObserveFrame, &snapshots);

    ViewerHub hub(static_cast<std::size_t>(s.maxQueueKb) * 1024, LogLine);
    ShareSink sink(s.record.empty() ? nullptr : &recorder,
                   [&hub](int channelType, const char* data, std::uint32_t length) {
                       hub.Broadcast(channelType, data, length);
                   });
    IVideoEngineShare* share = IVideoEngineShare::Instance();
    if (!share ||
        share->VEShareBegin(0, &sink, s.quality, static_cast<std::uint32_t>(s.fps)) != 0) {
        vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
        IVideoEngineShare::Release();
        close(listenFd);
        Note(kProgram, StartFailureLine(s.capture, s.log));
        return 2;
    }

    StatusLine status(!s.quiet);
    SendStatus rate;
    CaptureWatch watch;
    const std::uint64_t startUs = NowUs();
    std::uint64_t lastRequestUs = 0, lastStatusUs = 0;
    bool requestPending = false;
    while (!StopRequested() && (s.duration <= 0 || NowUs() - startUs < s.duration * 1e6)) {
        if (hub.Poll(listenFd, 20)) requestPending = true;
        const std::uint64_t now = NowUs();
        // Viewers keep the last picture; they are told that nothing new is
        // coming, and when it comes again. While capture fails a key frame is
        // asked for now and then, so the first picture after it is whole.
        const CaptureWatch::Change change =
            watch.Check(now, sink.LastMessageUs(), LastEngineFailure());
        if (change != CaptureWatch::Change::kNone) {
            Note(kProgram, watch.Line(change));
            hub.Announce(watch.Line(change), change == CaptureWatch::Change::kStopped);
        }
        if (watch.Stopped()) requestPending = true;
        if (requestPending && now - lastRequestUs >= kKeyFrameRequestIntervalUs) {
            share->VEShareRequestIFrame();
            lastRequestUs = now;
            requestPending = false;
        }
        for (;;) {
            std::pair<std::uint32_t, Picture> snap;
            {
                std::lock_guard lock(snapshots.mutex);
                if (snapshots.pending.empty()) break;
                snap = std::move(snapshots.pending.front());
                snapshots.pending.pop_front();
            }
            char name[64];
            std::snprintf(name, sizeof name, "/source-%06u.png", snap.first);
            if (!WritePngAtomically(s.png + name, snap.second, why)) Note(kProgram, why);
        }
        if (now - lastStatusUs >= 500000) {
            status.Update(rate.Line(now, hub.GetCounters(), hub.Viewers(), watch.Stopped()));
            lastStatusUs = now;
        }
    }
    share->VEShareEnd();
    vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
    IVideoEngineShare::Release();
    status.Finish();
    hub.CloseAll();
    close(listenFd);
    if (!s.record.empty() && !recorder.Close()) {
        Note(kProgram, "writing the recording " + s.record + " failed");
        return 1;
    }
    if (!s.quiet) Note(kProgram, "stopped");
    return 0;
}
