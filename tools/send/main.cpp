// vantrel-send: the sharing side of a session over TCP. Captures the screen
// (or the synthetic desktop), encodes it with the sharing engine and serves
// every message to any number of vantrel-view instances; with --rtp it also
// (or only) sends the H.264 stream as RTP to one destination, such as a media
// server that fans it out to browsers.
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
#include "tools/send/rtp_output.h"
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
    std::string rtp, sdp;
    int payloadSize = static_cast<int>(vantrel::rtp::kDefaultMaxPayload);
    int payloadType = vantrel::rtp::kDefaultPayloadType;
    bool tcp = true;  // false with --rtp and no --listen
};

// Keeps every Nth source picture for the main thread to write as a PNG.
struct SourceSnapshots {
    int every = 0;
    std::mutex mutex;
    std::deque<std::pair<std::uint32_t, Picture>> pending;  // Guarded by mutex.
};

// What the frame observer feeds: the source snapshots and the RTP output's
// capture times. Either may be absent.
struct FrameWatchers {
    SourceSnapshots* snapshots = nullptr;
    RtpOutput* rtp = nullptr;
};

void ObserveFrame(void* context, const RecorderScreenInfo& info, const RecorderFrame& frame) {
    auto* watchers = static_cast<FrameWatchers*>(context);
    if (watchers->rtp) watchers->rtp->OnCaptureTime(frame.nCaptureTimeUs);
    SourceSnapshots* snapshots = watchers->snapshots;
    if (!snapshots) return;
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
    o.String("rtp", &s.rtp, "HOST:PORT",
             "also send the stream as RTP (H.264, RFC 6184) to HOST:PORT, RTCP on PORT+1; "
             "without --listen, RTP only");
    o.String("sdp", &s.sdp, "FILE", "with --rtp, write the stream's SDP to FILE (ffmpeg -i FILE)");
    o.Int("payload-size", &s.payloadSize, static_cast<int>(vantrel::rtp::kMinMaxPayload),
          static_cast<int>(vantrel::rtp::kMaxMaxPayload),
          "with --rtp, largest RTP payload in bytes (default 1200)");
    o.Int("payload-type", &s.payloadType, 96, 127, "with --rtp, RTP payload type (default 96)");
    o.Switch("quiet", &s.quiet, "no status line");
    o.Switch("log", &s.log, "show the engine's log lines");
    o.ParseOrExit(argc, argv);
    s.capture.CheckFlags(o);
    if (s.rtp.empty() && (o.Given("sdp") || o.Given("payload-size") || o.Given("payload-type")))
        o.ExitBadUsage("--sdp, --payload-size and --payload-type need --rtp");
    s.tcp = s.rtp.empty() || o.Given("listen");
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
    RtpOutput rtpOut;
    if (!s.rtp.empty()) {
        std::string rtpHost;
        int rtpPort = 0;
        RtpSettings r;
        if (!SplitHostPort(s.rtp, rtpHost, rtpPort) || rtpPort == 0 || rtpPort == 65535) {
            Note(kProgram, "--rtp: '" + s.rtp + "' is not HOST:PORT with a port from 1 to 65534");
            return 2;
        }
        if (!ResolveUdp(rtpHost, static_cast<std::uint16_t>(rtpPort), r.destination, why)) {
            Note(kProgram, why);
            return 2;
        }
        r.payloadType = static_cast<std::uint8_t>(s.payloadType);
        r.maxPayload = static_cast<std::uint32_t>(s.payloadSize);
        r.sdpPath = s.sdp;
        if (!rtpOut.Open(r, why)) {
            Note(kProgram, why);
            return 1;
        }
        std::printf("%s: RTP to %s from %s, RTCP on %s, SSRC %08x\n", kProgram,
                    r.destination.ToString().c_str(), rtpOut.RtpLocal().ToString().c_str(),
                    rtpOut.RtcpLocal().ToString().c_str(), rtpOut.Ssrc());
    }
    int boundPort = 0, listenFd = -1;
    if (s.tcp) {
        listenFd = ListenTcp(host, port, boundPort, why);
        if (listenFd < 0) {
            Note(kProgram, why);
            return 1;
        }
        SetNonBlocking(listenFd);
        std::printf("%s: listening on %s:%d\n", kProgram, host.c_str(), boundPort);
    }
    std::fflush(stdout);

    InstallStopSignals();
    ShowEngineLog(s.log);
    s.capture.frameRate = s.fps;
    s.capture.Apply();
    SourceSnapshots snapshots;
    snapshots.every = s.every;
    FrameWatchers watchers;
    if (!s.png.empty()) watchers.snapshots = &snapshots;
    if (!s.rtp.empty()) watchers.rtp = &rtpOut;
    if (watchers.snapshots || watchers.rtp)
        vantrel::quimbro::SetFrameObserver(ObserveFrame, &watchers);

    ViewerHub hub(static_cast<std::size_t>(s.maxQueueKb) * 1024, LogLine);
    ShareSink sink(s.record.empty() ? nullptr : &recorder,
                   [&](int channelType, const char* data, std::uint32_t length) {
                       if (s.tcp) hub.Broadcast(channelType, data, length);
                       if (!s.rtp.empty()) rtpOut.OnMessage(channelType, data, length);
                   });
    IVideoEngineShare* share = IVideoEngineShare::Instance();
    if (!share ||
        share->VEShareBegin(s.capture.ShareMode(), &sink, s.quality, static_cast<std::uint32_t>(s.fps)) != 0) {
        vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
        IVideoEngineShare::Release();
        if (listenFd >= 0) close(listenFd);
        Note(kProgram, StartFailureLine(s.capture, s.log));
        return 2;
    }
    if (!s.capture.KeepRestoreToken(why)) Note(kProgram, why);

    for (const std::uint32_t pid : s.capture.processes) share->VEShareAddProcess(pid);
    StatusLine status(!s.quiet);
    SendStatus rate;
    CaptureWatch watch;
    const std::uint64_t startUs = NowUs();
    std::uint64_t lastRequestUs = 0, lastStatusUs = 0;
    bool requestPending = false;
    std::uint32_t keyFrameRequests = 0;  // VEShareRequestIFrame calls
    while (!StopRequested() && (s.duration <= 0 || NowUs() - startUs < s.duration * 1e6)) {
        // Viewers' and RTCP traffic and the stop signals end the wait at once;
        // snapshots to write and a key-frame request held back are looked at
        // every 20 ms, the capture watch and the status line every 250 ms, so
        // that an idle share costs next to nothing here.
        const int waitMs = (watchers.snapshots || requestPending) ? 20 : 250;
        if (s.tcp) {
            if (hub.Poll(listenFd, waitMs)) requestPending = true;
        } else {
            rtpOut.Wait(waitMs);
        }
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
        if (!s.rtp.empty()) {
            // Key-frame requests over RTCP share the viewers' limit.
            if (rtpOut.Poll(now, why) > 0) requestPending = true;
            if (!why.empty()) {
                Note(kProgram, why);
                why.clear();
            }
        }
        if (requestPending && now - lastRequestUs >= kKeyFrameRequestIntervalUs) {
            share->VEShareRequestIFrame();
            ++keyFrameRequests;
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
            std::string text;
            if (s.tcp) text = rate.Line(now, hub.GetCounters(), hub.Viewers(), watch.Stopped());
            if (!s.rtp.empty()) text = (s.tcp ? text + "  " : "") + rtpOut.StatusText();
            status.Update(text);
            lastStatusUs = now;
        }
    }
    share->VEShareEnd();
    vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
    IVideoEngineShare::Release();
    status.Finish();
    hub.CloseAll();
    if (listenFd >= 0) close(listenFd);
    if (!s.rtp.empty()) {
        // One line for scripts and tests, on stdout.
        const RtpReport r = rtpOut.Report();
        std::printf("%s: rtp frames %u key %u packets %u bytes %llu sr %u pli %u fir %u rr %u "
                    "ignored %u malformed %u foreign %u send-failures %u requests %u\n",
                    kProgram, r.frames, r.keyFrames, r.packets,
                    static_cast<unsigned long long>(r.bytes), r.senderReports, r.pli, r.fir,
                    r.receiverReports, r.ignored, r.malformed, r.foreign, r.sendFailures,
                    keyFrameRequests);
        std::fflush(stdout);
    }
    if (!s.record.empty() && !recorder.Close()) {
        Note(kProgram, "writing the recording " + s.record + " failed");
        return 1;
    }
    if (!s.quiet) Note(kProgram, "stopped");
    return 0;
}
