// vantrel-send: the sharing side of a session over TCP. Captures the screen
// (or the synthetic desktop), encodes it with the sharing engine and serves
// every message to any number of vantrel-view instances; with --rtp it also
// (or only) sends the H.264 stream as RTP to one destination, such as a media
// server that fans it out to browsers.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/quimbro.h"
#include "share/IVideoEngineShare.h"
#include "share/share_recovery.h"
#include "share/share_settings.h"
#include "tools/common/capture_choice.h"
#include "tools/common/capture_watch.h"
#include "tools/common/clock.h"
#include "tools/common/console.h"
#include "tools/common/engine_sinks.h"
#include "tools/common/media_file.h"
#include "tools/common/options.h"
#include "tools/common/output_folder.h"
#include "tools/common/picture.h"
#include "tools/common/picture_shape.h"
#include "tools/common/recording.h"
#include "tools/common/share_line.h"
#include "tools/common/stop_signals.h"
#include "tools/common/tcp.h"
#include "tools/common/tls.h"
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
    PictureShape shape;
    bool quiet = false, log = false;
    int quality = 30, fps = 5;
    double duration = 0;
    std::string record, png;
    int every = 10, maxQueueKb = 8192;
    std::vector<std::string> rtp;  // one RTP leg per --rtp, each its own SSRC and RTCP
    std::string sdp;
    int payloadSize = static_cast<int>(vantrel::rtp::kDefaultMaxPayload);
    int payloadType = vantrel::rtp::kDefaultPayloadType;
    int rtxPayloadType = 0;  // 0: retransmissions on the stream's own SSRC
    double keyInterval = 0;  // seconds; 0: key frames only when asked for
    int maxKbps = 0;         // 0: no bitrate ceiling
    bool tcp = true;         // false with --rtp and no --listen
    bool noLoadLimit = false;
    std::string refine = "on";
    std::string recovery = "off";
    int settleMs = vantrel::share::kDefaultRefinementSettleMs;
    double sourceGrace = 3;
    bool tls = false;
    std::string cert, key, tokenFile;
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
    std::vector<std::unique_ptr<RtpOutput>>* rtp = nullptr;
};

void ObserveFrame(void* context, const RecorderScreenInfo& info, const RecorderFrame& frame) {
    auto* watchers = static_cast<FrameWatchers*>(context);
    if (watchers->rtp)
        for (const auto& leg : *watchers->rtp) leg->OnCaptureTime(frame.nCaptureTimeUs);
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
                     const std::string& condition) {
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
                      static_cast<unsigned long long>(c.queuedBytes), condition.c_str());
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
             "where to accept viewers (default 127.0.0.1:7878; port 0 picks one); any "
             "address but a loopback one needs TLS and an access token");
    o.Switch("tls", &s.tls, "TLS and an access token also on a loopback address");
    o.String("cert", &s.cert, "FILE",
             "with TLS, the PEM certificate to show (default: a new self-signed one)");
    o.String("key", &s.key, "FILE", "with --cert, its PEM private key");
    o.String("token-file", &s.tokenFile, "FILE",
             "with TLS, the access token is the first line of FILE (default: $VANTREL_TOKEN, "
             "else a new random one)");
    s.capture.AddFlags(o, "share");
    s.shape.AddFlags(o);
    o.Int("quality", &s.quality, 0, 51, "H.264 quantiser, 0 sharpest .. 51 coarsest (default 30)");
    o.Int("fps", &s.fps, 1, 60, "capture frame rate, up to 60 (default 5)");
    o.Switch("no-load-limit", &s.noLoadLimit,
             "keep the frame rate on a busy machine (by default a load of 80 % or more holds "
             "the share at 1 picture a second)");
    o.String("refine", &s.refine, "on|off",
             "send still regions again at a finer quantiser once settled (default on)");
    o.Int("settle-ms", &s.settleMs, 0, 60000,
          "milliseconds a region stays unchanged before it is refined (default " +
              std::to_string(vantrel::share::kDefaultRefinementSettleMs) + ")");
    o.Double("source-grace", &s.sourceGrace, 0, 3600,
             "seconds a source that went away (window closed, monitor removed, X server lost) "
             "may take to come back before vantrel-send ends with 1 (default 3)");
    o.Double("duration", &s.duration, 0, 1e6, "seconds to run; 0 until interrupted (default)");
    o.String("record", &s.record, "FILE",
             "record the share: FILE.mp4 or FILE.mkv a video with its timestamps, any other "
             "name every message (see vantrel-dump)");
    o.String("png", &s.png, "DIR",
             "write source pictures as PNGs into DIR (source-000001.png ...)");
    o.Int("every", &s.every, 1, 1000000, "with --png, every Nth captured picture (default 10)");
    o.Int("max-queue", &s.maxQueueKb, 64, 1 << 20,
          "KiB queued for one viewer before it is dropped (default 8192)");
    o.Strings("rtp", &s.rtp, "HOST:PORT",
              "also send the stream as RTP (H.264, RFC 6184) to HOST:PORT, RTCP on PORT+1; "
              "without --listen, RTP only; given again, one more destination of the same "
              "encoding (its own SSRC and RTCP)");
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
    o.Int("max-kbps", &s.maxKbps, 0, 1000000,
          "keep the share under N kbit/s over any second (coarser frames, fewer of them); "
          "with --rtp also under what the receivers report (REMB, loss); 0 none (default)");
    o.String("recovery", &s.recovery, "on|off",
             "code the stream so that the one viewer of a TCP share recovers from a lost "
             "frame by reference (the frame it names) instead of a key frame; with several "
             "viewers a request still gets a key frame (default off)");
    o.Switch("quiet", &s.quiet, "no status line");
    o.Switch("log", &s.log, "show the engine's log lines");
    o.ParseOrExit(argc, argv);
    if (s.refine != "on" && s.refine != "off") o.ExitBadUsage("--refine takes on or off");
    if (s.recovery != "on" && s.recovery != "off") o.ExitBadUsage("--recovery takes on or off");
    s.capture.CheckFlags(o);
    s.shape.CheckFlags(o, s.capture);
    if (s.rtp.empty() && (o.Given("sdp") || o.Given("payload-size") || o.Given("payload-type") ||
                          o.Given("rtx-payload-type")))
        o.ExitBadUsage("--sdp, --payload-size, --payload-type and --rtx-payload-type need --rtp");
    if (o.Given("rtx-payload-type") && s.rtxPayloadType == s.payloadType)
        o.ExitBadUsage("--rtx-payload-type must differ from --payload-type");
    if (s.rtp.size() > 1 && o.Given("sdp"))
        o.ExitBadUsage("--sdp describes one destination: give --rtp once with it");
    if (!o.Given("key-interval") && !s.rtp.empty()) s.keyInterval = kRtpKeyIntervalS;
    s.tcp = s.rtp.empty() || o.Given("listen");
    if (o.Given("cert") != o.Given("key")) o.ExitBadUsage("--cert and --key go together");
    if (!s.tcp && (s.tls || o.Given("cert") || o.Given("token-file")))
        o.ExitBadUsage("--tls, --cert, --key and --token-file are for the viewers' TCP share");
    return s;
}

// Where the share goes besides the engine: the recording, the RTP output and
// the socket viewers connect to. Opened by OpenOutputs before sharing begins.
struct Outputs {
    std::unique_ptr<IMessageRecorder> recorder;   // null without --record
    std::vector<std::unique_ptr<RtpOutput>> rtp;  // one per --rtp, in order
    std::string host;                             // of --listen
    int port = 0;
    int listenFd = -1;                // -1 without TCP
    std::unique_ptr<TlsContext> tls;  // null: plain TCP
    ViewerTls viewerTls;
    ~Outputs() {
        if (listenFd >= 0) close(listenFd);
    }
};

// Opens the RTP output of one --rtp and prints where it sends; 0, or the exit
// code after a note.
int OpenRtp(const Settings& s, const std::string& destination, RtpOutput& rtpOut) {
    std::string rtpHost, why;
    int rtpPort = 0;
    RtpSettings r;
    if (!SplitHostPort(destination, rtpHost, rtpPort) || rtpPort == 0 || rtpPort == 65535) {
        Note(kProgram, "--rtp: '" + destination + "' is not HOST:PORT with a port from 1 to 65534");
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

// The access token: --token-file, else $VANTREL_TOKEN, else a new one. Never
// from the command line, where ps shows it.
bool ChooseToken(const Settings& s, std::string& token, std::string& why) {
    if (!s.tokenFile.empty()) {
        if (!ReadFirstLine(s.tokenFile, token, why)) return false;
    } else if (const char* given = std::getenv(kTokenVariable); given && *given) {
        token = given;
    } else {
        token = NewAccessToken(why);
        return !token.empty();
    }
    if (CheckToken(token, why)) return true;
    why =
        (s.tokenFile.empty() ? std::string("$") + kTokenVariable : "--token-file " + s.tokenFile) +
        ": " + why;
    return false;
}

// TLS on the viewers' socket: the certificate, the token and the line viewers
// paste, printed on stdout (the only place the token is ever written). 0, or
// the exit code after a note.
int OpenTls(const Settings& s, Outputs& out, int boundPort) {
    std::string why;
    out.tls =
        s.cert.empty() ? TlsContext::NewServer(why) : TlsContext::LoadServer(s.cert, s.key, why);
    if (!out.tls) {
        Note(kProgram, why);
        return s.cert.empty() ? 1 : 2;
    }
    ShareLine line;
    if (!ChooseToken(s, line.token, why)) {
        Note(kProgram, why);
        return 2;
    }
    line.host = out.host;
    line.port = boundPort;
    line.fingerprint = out.tls->Fingerprint();
    if (IsWildcardSocket(out.listenFd)) {
        const std::string reachable = ReachableAddress();
        if (!reachable.empty()) line.host = reachable;
    }
    out.viewerTls.context = out.tls.get();
    out.viewerTls.token = line.token;
    std::printf(
        "%s: listening on %s:%d with TLS; a viewer joins with this line "
        "(vantrel-view --join -, then paste it; it holds the access token):\n%s\n",
        kProgram, out.host.c_str(), boundPort, FormatShareLine(line).c_str());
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
    s.capture.Apply();
    s.shape.Apply(s.capture);
    if (!s.shape.CheckRegion(why)) {
        Note(kProgram, why);
        return 2;
    }
    if (!s.record.empty() && !(out.recorder = OpenRecording(s.record, s.fps, why))) {
        Note(kProgram, why);
        return 2;
    }
    for (const std::string& destination : s.rtp) {
        out.rtp.push_back(std::make_unique<RtpOutput>());
        if (const int code = OpenRtp(s, destination, *out.rtp.back()); code != 0) return code;
    }
    if (s.tcp) {
        int boundPort = 0;
        out.listenFd = ListenTcp(out.host, out.port, boundPort, why);
        if (out.listenFd < 0) {
            Note(kProgram, why);
            return 1;
        }
        SetNonBlocking(out.listenFd);
        if (s.tls || !IsLoopbackSocket(out.listenFd)) {
            if (const int code = OpenTls(s, out, boundPort); code != 0) return code;
        } else if (!s.cert.empty() || !s.tokenFile.empty()) {
            Note(kProgram,
                 "--cert, --key and --token-file need TLS: add --tls (on a loopback "
                 "address the share is plain TCP without it)");
            return 2;
        } else {
            const bool v6 = out.host.find(':') != std::string::npos;
            std::printf("%s: listening on %s%s%s:%d\n", kProgram, v6 ? "[" : "", out.host.c_str(),
                        v6 ? "]" : "", boundPort);
        }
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
          m_Hub(static_cast<std::size_t>(settings.maxQueueKb) * 1024, LogLine,
                outputs.tls ? &outputs.viewerTls : nullptr,
                [this](const RecoveryMessage& r) { return TakeRecovery(r); }),
          m_Sink(outputs.recorder.get(),
                 [this](int channelType, const char* data, std::uint32_t length) {
                     if (m_Settings.tcp) m_Hub.Broadcast(channelType, data, length);
                     for (const auto& leg : m_Out.rtp) leg->OnMessage(channelType, data, length);
                 }),
          m_Status(!settings.quiet) {
        m_Snapshots.every = settings.every;
    }

    // The engine-line hook of Start goes with the hub it wakes.
    ~Sender() { ShowEngineLog(m_Settings.log); }

    // Points the capture source at the choice, watches its frames and begins
    // sharing. false (everything undone, the engine released, a note
    // written) when sharing cannot begin.
    bool Start() {
        InstallStopSignals();
        // The capture watch and the load rule follow the engine's lines: one
        // that changes them ends the main thread's wait.
        m_EngineEvents.notify = [](void* hub) { static_cast<ViewerHub*>(hub)->Wake(); };
        m_EngineEvents.context = &m_Hub;
        ShowEngineLog(m_Settings.log, &m_EngineEvents);
        vantrel::share::SetLoadLimit(!m_Settings.noLoadLimit);
        vantrel::share::SetRefinement(m_Settings.refine == "on");
        vantrel::share::SetRefinementSettleMs(m_Settings.settleMs);
        vantrel::share::SetMaxBitrate(static_cast<std::uint32_t>(m_Settings.maxKbps));
        vantrel::share::SetRecovery(m_Settings.recovery == "on");
        m_Settings.capture.frameRate = m_Settings.fps;
        m_Settings.capture.Apply();
        m_Settings.shape.Apply(m_Settings.capture);
        if (!m_Settings.png.empty()) m_Watchers.snapshots = &m_Snapshots;
        if (!m_Out.rtp.empty()) m_Watchers.rtp = &m_Out.rtp;
        if (m_Watchers.snapshots || m_Watchers.rtp)
            vantrel::quimbro::SetFrameObserver(ObserveFrame, &m_Watchers);
        vantrel::share::SetKeyFrameInterval(
            static_cast<std::uint32_t>(m_Settings.keyInterval * 1000 + 0.5));
        m_pShare = IVideoEngineShare::Instance();
        if (!m_pShare ||
            m_pShare->VEShareBegin(m_Settings.capture.ShareMode(), &m_Sink, m_Settings.quality,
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
        const std::string line = StartLine();
        Note(kProgram, line);
        if (!m_Settings.capture.notice.empty()) Note(kProgram, m_Settings.capture.notice);
        m_Hub.SetGreeting(line);
        return true;
    }

    // "sharing X11 window 0x400001 of :1, 640x480, 5 pictures a second".
    std::string StartLine() const {
        return kNoteSharingPrefix + m_Settings.capture.Describe() + ", " +
               std::to_string(m_Settings.fps) + " pictures a second" +
               (m_Settings.noLoadLimit ? " (no load limit)" : "");
    }

    // Whether the run ended because the source went away for longer than
    // --source-grace.
    bool SourceLost() const { return m_bSourceLost; }

    // Until the run time is over or a stop signal came. One wait until the
    // next event or deadline: viewers' traffic, the engine's messages for
    // them, an engine line that changes the capture watch or the load rule
    // and the stop signals end it at once; deadlines are the status line's
    // (none with --quiet), a key-frame request held back, a failure due to be
    // reported and the run time. An unchanged screen shared over TCP then
    // wakes this thread not at all. Looked at every 20 ms: snapshots to write
    // and a stopped capture; every 250 ms at most: RTCP's timers and
    // viewers with a time limit running.
    void Run() {
        const std::uint64_t startUs = NowUs();
        const std::uint64_t endUs =
            m_Settings.duration > 0
                ? startUs + static_cast<std::uint64_t>(m_Settings.duration * 1e6)
                : 0;
        while (!StopRequested() && !m_bSourceLost && (endUs == 0 || NowUs() < endUs)) {
            Wait(WaitMs(NowUs(), endUs));
            const std::uint64_t now = NowUs();
            WatchCapture(now);
            WatchLoad();
            PollRtp(now);
            ServeKeyFrameRequest(now);
            WriteSnapshots();
            if (!m_Settings.quiet && now - m_nLastStatusUs >= kStatusIntervalUs) {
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
        for (const auto& leg : m_Out.rtp) PrintRtpSummary(*leg);
        if (m_Out.recorder && !m_Out.recorder->Close()) {
            Note(kProgram, "writing the recording " + m_Settings.record + " failed");
            return false;
        }
        return true;
    }

private:
    static constexpr std::uint64_t kStatusIntervalUs = 500000;
    static constexpr int kBusyCheckMs = 20;

    // How long the next wait may last: until the nearest deadline; -1 for no
    // limit.
    int WaitMs(std::uint64_t now, std::uint64_t endUs) const {
        std::uint64_t dueUs = endUs;  // 0: none yet
        const auto due = [&](std::uint64_t at) {
            if (at != 0 && (dueUs == 0 || at < dueUs)) dueUs = at;
        };
        if (!m_Settings.quiet) due(m_nLastStatusUs + kStatusIntervalUs);
        if (m_bRequestPending) due(m_nLastRequestUs + kKeyFrameRequestIntervalUs);
        due(m_Watch.FailureDueUs(m_Sink.LastFrameUs(), LastEngineFailure()));
        int limitMs = -1;
        if (m_Watchers.snapshots || m_Watch.Stopped())
            limitMs = kBusyCheckMs;
        else if (!m_Out.rtp.empty() || !m_Settings.tcp || m_Hub.TimeLimitsRunning())
            limitMs = ViewerHub::kTimeLimitCheckMs;
        if (dueUs == 0) return limitMs;
        // Rounded up, so that the wait does not end just short of the deadline.
        const std::uint64_t untilMs = dueUs > now ? (dueUs - now + 999) / 1000 : 0;
        const int dueMs = static_cast<int>(std::min<std::uint64_t>(untilMs, 1u << 30));
        return limitMs < 0 ? dueMs : std::min(dueMs, limitMs);
    }

    // Waits for viewers (or RTCP without TCP) and the stop signals; a
    // viewer's join or loss report holds a key-frame request back.
    void Wait(int waitMs) {
        if (m_Settings.tcp) {
            if (m_Hub.Poll(m_Out.listenFd, waitMs, StopSignalFd())) m_bRequestPending = true;
        } else {
            std::vector<int> fds;
            for (const auto& leg : m_Out.rtp) fds.push_back(leg->RtcpFd());
            if (StopSignalFd() >= 0) fds.push_back(StopSignalFd());
            WaitAnyReadable(fds, waitMs);
        }
    }

    // Viewers keep the last picture; they are told that nothing new is
    // coming, and when it comes again. While capture fails a key frame is
    // asked for now and then, so the first picture after it is whole.
    // A source that does not come back within --source-grace ends the run.
    void WatchCapture(std::uint64_t now) {
        const CaptureWatch::Change change =
            m_Watch.Check(now, m_Sink.LastFrameUs(), LastEngineFailure(), LastSharingEvents());
        if (change == CaptureWatch::Change::kStopped) {
            const std::string line = m_Watch.Line(change);
            Note(kProgram, line + "; ending in " + GraceText() + " unless it comes back");
            m_Hub.Announce(line, true);
        } else if (change == CaptureWatch::Change::kResumed) {
            Note(kProgram, m_Watch.Line(change));
            m_Hub.Announce(m_Watch.Line(change), false);
            // The load condition, if it holds, is what a new viewer should hear.
            if (m_Load.Limited())
                m_Hub.Announce(
                    LoadWatch::Line(LoadWatch::Change::kLimited, m_Settings.fps, kProgram), true);
        }
        if (!m_Watch.Stopped()) return;
        m_bRequestPending = true;
        if (now - m_Watch.StoppedSinceUs() >=
            static_cast<std::uint64_t>(m_Settings.sourceGrace * 1e6)) {
            const std::string line = "the shared source did not come back within " + GraceText() +
                                     " (" + m_Watch.Reason() + "); ending";
            Note(kProgram, line);
            m_Hub.Announce(line, true);
            m_Hub.Poll(m_Out.listenFd, 0);  // let the note go out before the viewers close
            m_bSourceLost = true;
        }
    }

    std::string GraceText() const {
        char text[32];
        std::snprintf(text, sizeof text, "%g s", m_Settings.sourceGrace);
        return text;
    }

    // The load rule, told to the user and the viewers each way.
    void WatchLoad() {
        const LoadWatch::Change change = m_Load.Check(LastSharingEvents());
        if (change == LoadWatch::Change::kNone) return;
        const std::string line = LoadWatch::Line(change, m_Settings.fps, kProgram);
        Note(kProgram, line);
        if (!m_Watch.Stopped()) m_Hub.Announce(line, change == LoadWatch::Change::kLimited);
    }

    // Key-frame requests over RTCP, from every leg, share the viewers' limit:
    // joins at several media servers at once cost one key frame.
    void PollRtp(std::uint64_t now) {
        if (m_Out.rtp.empty()) return;
        std::uint32_t ceilingBps = 0;  // 0: none
        for (const auto& leg : m_Out.rtp) {
            if (leg->Poll(now) > 0) m_bRequestPending = true;
            // One encoding for every leg: the narrowest receiver sets the ceiling.
            const std::uint32_t legBps = leg->ReceiverCeilingBps();
            if (legBps != 0 && (ceilingBps == 0 || legBps < ceilingBps)) ceilingBps = legBps;
        }
        // Under a ceiling of the user's, the engine's ceiling also follows the
        // receivers (read before every capture). Not without one: a media
        // server passes on its newest viewer's starting estimate (Janus: 50-80
        // kbit/s for the first seconds of a browser), which would hold every
        // viewer of the one encoding at that rate.
        vantrel::share::SetReceiverBitrate(m_Settings.maxKbps != 0 ? ceilingBps : 0);
    }

    // The one viewer's recovery feedback (the hub's Poll, main thread):
    // taken by the engine when it codes for recovery; false (the hub asks
    // for a key frame) otherwise, or when the engine refuses the name.
    bool TakeRecovery(const RecoveryMessage& r) {
        if (m_pShare == nullptr || m_Settings.recovery != "on") return false;
        return (r.kind == kRecoveryRequest
                    ? vantrel::share::RequestRecovery(m_pShare, r.keyId, r.number)
                    : vantrel::share::ConfirmReference(m_pShare, r.keyId, r.number)) == 0;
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
            std::snprintf(name, sizeof name, "/source-%06llu.png",
                          static_cast<unsigned long long>(++m_nSnapshots));
            std::string why;
            if (!WritePngAtomically(m_Settings.png + name, snap.second, why)) Note(kProgram, why);
        }
    }

    void UpdateStatus(std::uint64_t now) {
        std::string text;
        std::string condition;
        if (m_Watch.Stopped()) condition += "  capture stopped";
        if (m_Load.Limited()) condition += "  held at 1 picture/s: machine busy";
        if (m_Settings.tcp)
            text = m_Rate.Line(now, m_Hub.GetCounters(), m_Hub.Viewers(), condition);
        else
            text = condition.empty() ? "" : condition.substr(2);
        for (const auto& leg : m_Out.rtp)
            text = (text.empty() ? "" : text + "  ") + leg->StatusText();
        m_Status.Update(text);
    }

    // One line per RTP leg, in --rtp order, for scripts and tests, on stdout.
    void PrintRtpSummary(const RtpOutput& leg) {
        const RtpReport r = leg.Report();
        std::printf(
            "%s: rtp frames %u key %u packets %u bytes %llu sr %u pli %u fir %u rr %u "
            "ignored %u malformed %u foreign %u send-failures %u requests %u "
            "nack %u nacked %u resent %u nack-unknown %u nack-refused %u "
            "remb %u remb-clamped %u loss-cuts %u receiver-kbps %u\n",
            kProgram, r.frames, r.keyFrames, r.packets, static_cast<unsigned long long>(r.bytes),
            r.senderReports, r.pli, r.fir, r.receiverReports, r.ignored, r.malformed, r.foreign,
            r.sendFailures, m_nKeyFrameRequests, r.nack, r.nacked, r.resent, r.nackUnknown,
            r.nackRefused, r.remb, r.rembClamped, r.lossCuts, r.receiverCeilingBps / 1000);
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
    LoadWatch m_Load;
    EngineEventHook m_EngineEvents;
    bool m_bSourceLost = false;
    std::uint64_t m_nSnapshots = 0;  // PNGs written, numbered from 1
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
    if (!sender.Finish() || sender.SourceLost()) return 1;
    if (!s.quiet) Note(kProgram, "stopped");
    return 0;
}
