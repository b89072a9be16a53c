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

#include "capture/quimbro.h"
#include "share/IVideoEngineShare.h"
#include "share/share_settings.h"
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
// With --rtp, a key frame at least this often unless --key-interval says
// otherwise: a receiver that sends no request (ffplay reading the SDP file)
// shows its first picture within 2 s of joining, for a refresh that costs
// little against a screen's deltas (see the README's RTP section).
constexpr double kRtpKeyIntervalS = 2.0;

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
    int rtxPayloadType = 0;  // 0: retransmissions on the stream's own SSRC
    double keyInterval = 0;  // seconds; 0: key frames only when asked for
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
    o.Int("rtx-payload-type", &s.rtxPayloadType, 96, 127,
          "with --rtp, answer NACKs with RTX (RFC 4588) of this payload type, offered in the "
          "SDP (default: resend on the stream's own SSRC)");
    o.Double("key-interval", &s.keyInterval, 0, 3600,
             "a key frame at least every SECONDS; 0 only when asked for (default 0, "
             "2 with --rtp)");
    o.Switch("quiet", &s.quiet, "no status line");
    o.Switch("log", &s.log, "show the engine's log lines");
    o.ParseOrExit(argc, argv);
    s.capture.CheckFlags(o);
    if (s.rtp.empty() && (o.Given("sdp") || o.Given("payload-size") || o.Given("payload-type") ||
                          o.Given("rtx-payload-type")))
        o.ExitBadUsage("--sdp, --payload-size, --payload-type and --rtx-payload-type need --rtp");
    if (o.Given("rtx-payload-type") && s.rtxPayloadType == s.payloadType)
        o.ExitBadUsage("--rtx-payload-type must differ from --payload-type");
    if (!o.Given("key-interval") && !s.rtp.empty()) s.keyInterval = kRtpKeyIntervalS;
    s.tcp = s.rtp.empty() || o.Given("listen");
    return s;
}

// Where the share goes besides the engine: the recording, the RTP output and
// the socket viewers connect to. Opened by OpenOutputs before sharing begins.
struct Outputs {
    RecordingWriter recorder;
    RtpOutput rtp;
    std::string host;  // of --listen
    int port = 0;
    int listenFd = -1;  // -1 without TCP
    ~Outputs() {
        if (listenFd >= 0) close(listenFd);
    }
};

// Opens the RTP output of --rtp and prints where it sends; 0, or the exit code
// after a note.
int OpenRtp(const Settings& s, RtpOutput& rtpOut) {
    std::string rtpHost, why;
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
    r.rtxPayloadType = static_cast<std::uint8_t>(s.rtxPayloadType);
    if (!rtpOut.Open(r, why)) {
        Note(kProgram, why);
        return 1;
    }
    std::printf("%s: RTP to %s from %s, RTCP on %s, SSRC %08x\n", kProgram,
                r.destination.ToString().c_str(), rtpOut.RtpLocal().ToString().c_str(),
                rtpOut.RtcpLocal().ToString().c_str(), rtpOut.Ssrc());
    return 0;
}

// Checks the addresses, settles the capture source, opens the recording, the
// RTP output and the viewers' socket, in that order; 0, or the exit code
// after a note.
int OpenOutputs(Settings& s, Outputs& out) {
    std::string why;
    if (!SplitHostPort(s.listen, out.host, out.port)) {
        Note(kProgram, "--listen: '" + s.listen + "' is not ADDR:PORT");
        return 2;
    }
    if (!s.capture.Choose(why) || (!s.png.empty() && !MakeFolder(s.png, why))) {
        Note(kProgram, why);
        return 2;
    }
    if (!s.record.empty() && !out.recorder.Open(s.record, why)) {
        Note(kProgram, why);
        return 2;
    }
    if (!s.rtp.empty()) {
        if (const int code = OpenRtp(s, out.rtp); code != 0) return code;
    }
    if (s.tcp) {
        int boundPort = 0;
        out.listenFd = ListenTcp(out.host, out.port, boundPort, why);
        if (out.listenFd < 0) {
            Note(kProgram, why);
            return 1;
        }
        SetNonBlocking(out.listenFd);
        std::printf("%s: listening on %s:%d\n", kProgram, out.host.c_str(), boundPort);
    }
    std::fflush(stdout);
    return 0;
}

// One share: the engine's messages go to the viewers, the RTP output and the
// recording. Start, Run and Finish on the main thread, in that order; the
// engine's threads call only the sink, the frame observer and the outputs
// they feed.
class Sender {
public:
    Sender(Settings& settings, Outputs& outputs)
        : m_Settings(settings),
          m_Out(outputs),
          m_Hub(static_cast<std::size_t>(settings.maxQueueKb) * 1024, LogLine),
          m_Sink(settings.record.empty() ? nullptr : &outputs.recorder,
                 [this](int channelType, const char* data, std::uint32_t length) {
                     if (m_Settings.tcp) m_Hub.Broadcast(channelType, data, length);
                     if (!m_Settings.rtp.empty()) m_Out.rtp.OnMessage(channelType, data, length);
                 }),
          m_Status(!settings.quiet) {
        m_Snapshots.every = settings.every;
    }

    // Points the capture source at the choice, watches its frames and begins
    // sharing. false (everything undone, the engine released, a note
    // written) when sharing cannot begin.
    bool Start() {
        InstallStopSignals();
        ShowEngineLog(m_Settings.log);
        m_Settings.capture.frameRate = m_Settings.fps;
        m_Settings.capture.Apply();
        if (!m_Settings.png.empty()) m_Watchers.snapshots = &m_Snapshots;
        if (!m_Settings.rtp.empty()) m_Watchers.rtp = &m_Out.rtp;
        if (m_Watchers.snapshots || m_Watchers.rtp)
            vantrel::quimbro::SetFrameObserver(ObserveFrame, &m_Watchers);
        vantrel::share::SetKeyFrameInterval(
            static_cast<std::uint32_t>(m_Settings.keyInterval * 1000 + 0.5));
        m_pShare = IVideoEngineShare::Instance();
        if (!m_pShare || m_pShare->VEShareBegin(m_Settings.capture.ShareMode(), &m_Sink,
                                                m_Settings.quality,
                                                static_cast<std::uint32_t>(m_Settings.fps)) != 0) {
            vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
            IVideoEngineShare::Release();
            m_pShare = nullptr;
            if (m_Out.listenFd >= 0) close(m_Out.listenFd);
            m_Out.listenFd = -1;
            Note(kProgram, StartFailureLine(m_Settings.capture, m_Settings.log));
            return false;
        }
        std::string why;
        if (!m_Settings.capture.KeepRestoreToken(why)) Note(kProgram, why);
        for (const std::uint32_t pid : m_Settings.capture.processes)
            m_pShare->VEShareAddProcess(pid);
        return true;
    }

    // Until the run time is over or a stop signal came. Viewers' and RTCP
    // traffic and the stop signals end the wait at once; snapshots to write
    // and a key-frame request held back are looked at every 20 ms, the
    // capture watch and the status line every 250 ms, so that an idle share
    // costs next to nothing here.
    void Run() {
        const std::uint64_t startUs = NowUs();
        while (!StopRequested() &&
               (m_Settings.duration <= 0 || NowUs() - startUs < m_Settings.duration * 1e6)) {
            Wait((m_Watchers.snapshots || m_bRequestPending) ? 20 : 250);
            const std::uint64_t now = NowUs();
            WatchCapture(now);
            PollRtp(now);
            ServeKeyFrameRequest(now);
            WriteSnapshots();
            if (now - m_nLastStatusUs >= 500000) {
                UpdateStatus(now);
                m_nLastStatusUs = now;
            }
        }
    }

    // Ends the share, releases the engine, closes the viewers and prints the
    // RTP summary line. false when the recording could not be written.
    bool Finish() {
        m_pShare->VEShareEnd();
        vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
        IVideoEngineShare::Release();
        m_pShare = nullptr;
        m_Status.Finish();
        m_Hub.CloseAll();
        if (m_Out.listenFd >= 0) close(m_Out.listenFd);
        m_Out.listenFd = -1;
        if (!m_Settings.rtp.empty()) PrintRtpSummary();
        if (!m_Settings.record.empty() && !m_Out.recorder.Close()) {
            Note(kProgram, "writing the recording " + m_Settings.record + " failed");
            return false;
        }
        return true;
    }

private:
    // Waits for viewers (or RTCP without TCP); a viewer's join or loss report
    // holds a key-frame request back.
    void Wait(int waitMs) {
        if (m_Settings.tcp) {
            if (m_Hub.Poll(m_Out.listenFd, waitMs)) m_bRequestPending = true;
        } else {
            m_Out.rtp.Wait(waitMs);
        }
    }

    // Viewers keep the last picture; they are told that nothing new is
    // coming, and when it comes again. While capture fails a key frame is
    // asked for now and then, so the first picture after it is whole.
    void WatchCapture(std::uint64_t now) {
        const CaptureWatch::Change change =
            m_Watch.Check(now, m_Sink.LastMessageUs(), LastEngineFailure());
        if (change != CaptureWatch::Change::kNone) {
            Note(kProgram, m_Watch.Line(change));
            m_Hub.Announce(m_Watch.Line(change), change == CaptureWatch::Change::kStopped);
        }
        if (m_Watch.Stopped()) m_bRequestPending = true;
    }

    // Key-frame requests over RTCP share the viewers' limit.
    void PollRtp(std::uint64_t now) {
        if (m_Settings.rtp.empty()) return;
        if (m_Out.rtp.Poll(now) > 0) m_bRequestPending = true;
    }

    // One request answers every viewer at once, at most every
    // kKeyFrameRequestIntervalUs.
    void ServeKeyFrameRequest(std::uint64_t now) {
        if (!m_bRequestPending || now - m_nLastRequestUs < kKeyFrameRequestIntervalUs) return;
        m_pShare->VEShareRequestIFrame();
        ++m_nKeyFrameRequests;
        m_nLastRequestUs = now;
        m_bRequestPending = false;
    }

    void WriteSnapshots() {
        for (;;) {
            std::pair<std::uint32_t, Picture> snap;
            {
                std::lock_guard lock(m_Snapshots.mutex);
                if (m_Snapshots.pending.empty()) return;
                snap = std::move(m_Snapshots.pending.front());
                m_Snapshots.pending.pop_front();
            }
            char name[64];
            std::snprintf(name, sizeof name, "/source-%06u.png", snap.first);
            std::string why;
            if (!WritePngAtomically(m_Settings.png + name, snap.second, why)) Note(kProgram, why);
        }
    }

    void UpdateStatus(std::uint64_t now) {
        std::string text;
        if (m_Settings.tcp)
            text = m_Rate.Line(now, m_Hub.GetCounters(), m_Hub.Viewers(), m_Watch.Stopped());
        if (!m_Settings.rtp.empty())
            text = (m_Settings.tcp ? text + "  " : "") + m_Out.rtp.StatusText();
        m_Status.Update(text);
    }

    // One line for scripts and tests, on stdout.
    void PrintRtpSummary() {
        const RtpReport r = m_Out.rtp.Report();
        std::printf("%s: rtp frames %u key %u packets %u bytes %llu sr %u pli %u fir %u rr %u "
                    "ignored %u malformed %u foreign %u send-failures %u requests %u "
                    "nack %u nacked %u resent %u nack-unknown %u nack-refused %u\n",
                    kProgram, r.frames, r.keyFrames, r.packets,
                    static_cast<unsigned long long>(r.bytes), r.senderReports, r.pli, r.fir,
                    r.receiverReports, r.ignored, r.malformed, r.foreign, r.sendFailures,
                    m_nKeyFrameRequests, r.nack, r.nacked, r.resent, r.nackUnknown,
                    r.nackRefused);
        std::fflush(stdout);
    }

    Settings& m_Settings;
    Outputs& m_Out;
    SourceSnapshots m_Snapshots;
    FrameWatchers m_Watchers;
    ViewerHub m_Hub;
    ShareSink m_Sink;
    IVideoEngineShare* m_pShare = nullptr;
    StatusLine m_Status;
    SendStatus m_Rate;
    CaptureWatch m_Watch;
    std::uint64_t m_nLastRequestUs = 0, m_nLastStatusUs = 0;
    bool m_bRequestPending = false;
    std::uint32_t m_nKeyFrameRequests = 0;  // VEShareRequestIFrame calls
};

}  // namespace

int main(int argc, char** argv) {
    Settings s = ParseSettings(argc, argv);
    Outputs outputs;
    if (const int code = OpenOutputs(s, outputs); code != 0) return code;
    Sender sender(s, outputs);
    if (!sender.Start()) return 2;
    sender.Run();
    if (!sender.Finish()) return 1;
    if (!s.quiet) Note(kProgram, "stopped");
    return 0;
}
