// vantrel-loopback: both engines in one process, as a conferencing client
// would use them. The sharing engine's messages go through an in-process
// transport (which can drop, duplicate, reorder or delay them) to the viewing
// engine; at the end the last source and decoded pictures are written as PNGs
// with the PSNR between them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browse/IVideoEngineBrowse.h"
#include "browse/browse_recovery.h"
#include "browse/browse_settings.h"
#include "capture/quimbro.h"
#include "protocol/fragment_assembler.h"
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
#include "tools/common/recovery_feedback.h"
#include "tools/common/stop_signals.h"
#include "tools/common/video_message.h"
#include "tools/common/wire_framing.h"
#include "tools/loopback/lossy_transport.h"
#include "tools/loopback/source_history.h"

using namespace vantrel::tools;

namespace {

constexpr const char* kProgram = "vantrel-loopback";
// A loss report asks the sharer for a key frame at most this often, as a
// client would rate-limit its requests so a burst of losses is one request.
constexpr std::uint64_t kKeyFrameRequestIntervalUs = 500000;
// How many times each key-frame fragment is sent (with recovery always,
// without it once a loss was seen), and each recovery message.
constexpr int kKeyCopies = 3;
constexpr int kFeedbackCopies = 2;
// With recovery, the delta frames this soon after a key frame go twice: no
// loss report has said yet what the way loses, a frame lost whole is noticed
// only when a later one arrives, and a few single-fragment frames lost in a
// row were a gap of 0.8 s (bench/loss_results.md). The frames here are small
// now that the codec finds a scroll at once (about 2 KB at 720p; they were
// 5-7 fragments while the picture settled).
constexpr std::uint64_t kAfterKeyCopiesUs = 3000000;
// With recovery, frames of several fragments sent this soon after the sharer
// took a recovery request go kKeyCopies times: the recovery frame is some
// 30 KB at 720p (8-9 fragments), and lost it costs another round trip, another
// recovery frame, and the gap between them.
constexpr std::uint64_t kAfterRecoveryCopiesUs = 400000;
// With recovery, the viewer's loss report goes back this often (once: the
// next one follows soon).
constexpr std::uint64_t kLossReportIntervalUs = 250000;
// With recovery, an unanswered request is sent again after this (plus the
// transport's delay there and back).
constexpr std::uint64_t kRequestRepeatUs = 150000;
// Decoded pictures waiting for the main loop, which compares each with its
// source; when the comparisons are slower than the render thread the oldest
// are dropped, and the loop takes at most this many per turn so that it still
// watches the clock and the stop signal.
constexpr std::size_t kPicturesKept = 4;
// After --duration (or a stop signal) the run ends within this: the last
// pictures on their way are waited for no longer, whatever the screen does.
constexpr std::uint64_t kEndingBudgetUs = 300000;
// ... unless pictures are still being decoded: one within this keeps the
// ending waiting for the frames already sent.
constexpr std::uint64_t kStillDecodingUs = 250000;

// --events FILE: one line per event of the run ("<ms since start> <event>"),
// kept in memory and written at the end, to find what starts and what ends a
// gap (bench/loss_gaps.py reads it). Any thread.
class EventLog {
public:
    void Enable(std::uint64_t startUs) {
        std::lock_guard lock(m_csLines);
        m_bOn = true;
        m_nStartUs = startUs;
    }
    bool On() const { return m_bOn.load(std::memory_order_relaxed); }
    void Add(const std::string& event) {
        if (!On()) return;
        const std::uint64_t now = NowUs();
        std::lock_guard lock(m_csLines);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.1f ",
                      static_cast<double>(now - std::min(now, m_nStartUs)) / 1000.0);
        m_Lines.push_back(stamp + event);
    }
    // false when the file cannot be written.
    bool Write(const std::string& path) const {
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) return false;
        std::lock_guard lock(m_csLines);
        for (const std::string& line : m_Lines) std::fprintf(f, "%s\n", line.c_str());
        return std::fclose(f) == 0;
    }

private:
    std::atomic<bool> m_bOn{false};
    mutable std::mutex m_csLines;
    std::uint64_t m_nStartUs = 0;      // Guarded by m_csLines.
    std::vector<std::string> m_Lines;  // Guarded by m_csLines.
};

struct Settings {
    CaptureChoice capture;
    PictureShape shape;
    bool quiet = false, log = false;
    int quality = 30, fps = 5;
    double duration = 4.0;
    std::string out = "vantrel-loopback-out";
    std::string record;
    double loss = 0, duplicate = 0, reorder = 0;
    int delayMs = 0, jitterMs = 0, seed = 1;
    int maxFps = 10;
    bool noLoadLimit = false;
    std::string refine = "on";
    int settleMs = vantrel::share::kDefaultRefinementSettleMs;
    double keyInterval = 0;  // seconds; 0: key frames only when asked for
    int maxKbps = 0;         // 0: no bitrate ceiling
    // auto: on when the transport drops or reorders messages.
    std::string recovery = "auto";
    std::string events;  // empty: no event log
};

// The viewer's end of the transport: watches for loss as a client's session
// would (to ask for a key frame), then feeds the viewing engine.
class Receiver {
public:
    Receiver(IVideoEngineBrowse* engine, SourceHistory& history, EventLog& events)
        : m_pEngine(engine),
          m_History(history),
          m_Events(events),
          m_Assembler(vantrel::protocol::CFragmentAssembler::Order::kInOrder,
                      [this](const std::string&) { ReportLoss(); }) {}

    void OnMessage(int channelType, const std::string& message) {
        const auto length = static_cast<std::uint32_t>(message.size());
        const ParsedMessage m = ParseMessage(message.data(), length);
        if (m.kind == ParsedMessage::Kind::kScreenInfo) {
            m_Events.Add("got info");
            m_bScreenInfoSeen = true;
            m_Assembler.ExpectNewFrame();
        } else if (m.kind == ParsedMessage::Kind::kFragment) {
            if (!m_bScreenInfoSeen) ReportLoss();
            // A repeated fragment (the sharer's redundancy) is no loss; the
            // engine's assembler takes it once by its index.
            const bool repeated =
                m.frameNumber == m_nLastFrame && m.index <= m_nLastIndex && m_bAnyFragment;
            if (m_Events.On())
                m_Events.Add("got " + std::to_string(m.frameNumber) + " " +
                             std::to_string(m.index) + "/" + std::to_string(m.count) +
                             (repeated ? " again" : ""));
            {
                std::lock_guard lock(m_csMeter);
                m_Meter.OnFragment(m.frameNumber, m.index, m.count);
            }
            if (!repeated) {
                vantrel::protocol::AssembledFrame
                    frame;  // the engine decodes it; only loss counts here
                m_Assembler.Add(message.data(), length, channelType, frame);
                m_nLastFrame = m.frameNumber;
                m_nLastIndex = m.index;
                m_bAnyFragment = true;
            }
        }
        // Stamped before the engine has it: its render thread may decode and
        // announce the frame before OnData returns.
        if (m.kind == ParsedMessage::Kind::kFragment && int(m.index) >= int(m.count) - 1)
            m_History.OnDelivered(m.frameNumber, NowUs());
        m_pEngine->OnData(message.data(), length, channelType);
    }
    // Main thread: whether a key frame should be asked for.
    bool TakeLossReport() { return m_bLossReported.exchange(false); }
    std::uint64_t Losses() const { return m_nLosses.load(); }
    std::uint64_t LastLossUs() const { return m_nLastLossUs.load(); }
    // Any thread: what the viewer measured of the loss, for a loss report.
    bool MeasureLoss(LossReport& out) const {
        std::lock_guard lock(m_csMeter);
        return m_Meter.Measure(out);
    }

private:
    void ReportLoss() {
        m_Events.Add("loss");
        ++m_nLosses;
        m_nLastLossUs.store(NowUs());
        m_bLossReported.store(true);
    }
    IVideoEngineBrowse* m_pEngine;
    SourceHistory& m_History;
    EventLog& m_Events;
    vantrel::protocol::CFragmentAssembler m_Assembler;  // delivery thread only
    bool m_bScreenInfoSeen = false;                     // delivery thread only
    // The last fragment given to m_Assembler; delivery thread only.
    bool m_bAnyFragment = false;
    std::uint32_t m_nLastFrame = 0;
    std::uint32_t m_nLastIndex = 0;
    mutable std::mutex m_csMeter;
    LossMeter m_Meter;  // Guarded by m_csMeter.
    std::atomic<bool> m_bLossReported{false};
    std::atomic<std::uint64_t> m_nLosses{0};
    std::atomic<std::uint64_t> m_nLastLossUs{0};
};

void ObserveFrame(void* context, const RecorderScreenInfo& info, const RecorderFrame& frame) {
    static_cast<SourceHistory*>(context)->OnCaptured(info, frame);
}

Settings ParseSettings(int argc, char** argv) {
    Settings s;
    Options o(kProgram,
              "Runs the sharing and the viewing engine in one process over an in-process\n"
              "transport, shows a live status line, prints a summary and writes PNGs.");
    s.capture.AddFlags(o, "capture");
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
    o.Double("duration", &s.duration, 0.5, 3600, "seconds to run (default 4)");
    o.String("png", &s.out, "DIR", "folder for the PNGs (default vantrel-loopback-out)");
    o.Alias("out", "png");
    o.String("record", &s.record, "FILE",
             "record the share: FILE.mp4 or FILE.mkv a video with its timestamps, any other "
             "name every message (see vantrel-dump)");
    o.Double("loss", &s.loss, 0, 100, "percent of messages the transport drops");
    o.Double("duplicate", &s.duplicate, 0, 100, "percent of messages delivered twice");
    o.Double("reorder", &s.reorder, 0, 100, "percent of messages held back behind later ones");
    o.Int("delay", &s.delayMs, 0, 10000, "milliseconds every message is delayed");
    o.Int("jitter", &s.jitterMs, 0, 10000, "up to this many more milliseconds, at random");
    o.Int("seed", &s.seed, 0, 1 << 30, "seed of the transport's random choices (default 1)");
    o.Switch("quiet", &s.quiet, "no status line; only the summary");
    o.Switch("log", &s.log, "show the engines' log lines");
    o.Int("max-fps", &s.maxFps, 0, 1000,
          "most pictures shown a second (default 10; 0: every decoded picture)");
    o.Double("key-interval", &s.keyInterval, 0, 3600,
             "a key frame at least every SECONDS; 0 only when asked for (default)");
    o.Int("max-kbps", &s.maxKbps, 0, 1000000,
          "keep the share under N kbit/s over any second (coarser frames, fewer of them); "
          "0 none (default)");
    o.String("recovery", &s.recovery, "on|off|auto",
             "after a loss the viewer names the last frame it decoded whole and the sharer "
             "codes the next one from what the viewer holds; key-frame fragments go out three "
             "times, others twice while loss is reported or after a key frame, a recovery "
             "frame three times, and while the viewer's loss reports show loss every fragment "
             "2-5 times; off: key frames only, their fragments three times once a loss was "
             "seen (default auto: on with --loss or --reorder, otherwise off)");
    o.String("events", &s.events, "FILE",
             "write one line per event (fragments sent and delivered, pictures shown, "
             "feedback) to FILE, to find what starts and ends a gap");
    o.ParseOrExit(argc, argv);
    if (s.refine != "on" && s.refine != "off") o.ExitBadUsage("--refine takes on or off");
    if (s.recovery != "on" && s.recovery != "off" && s.recovery != "auto")
        o.ExitBadUsage("--recovery takes on, off or auto");
    if (s.recovery == "auto") s.recovery = s.loss > 0 || s.reorder > 0 ? "on" : "off";
    s.capture.CheckFlags(o);
    s.shape.CheckFlags(o, s.capture);
    if (o.Given("size") && (s.capture.x11 || s.capture.portal))
        o.ExitBadUsage("--size applies to the synthetic desktop only");
    return s;
}

std::string Format(const char* fmt, double a, double b = 0, double c = 0) {
    char text[128];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

std::string PsnrText(double psnr) {
    if (std::isnan(psnr)) return "n/a";
    if (std::isinf(psnr)) return "inf dB";
    return Format("%.2f dB", psnr);
}

// Chooses the capture source, makes the output folder and the recording, and
// says what is captured. false (after a note) when any of it fails.
bool SetUpSource(Settings& s, std::unique_ptr<IMessageRecorder>& recorder) {
    CaptureChoice& capture = s.capture;
    std::string why;
    if (!capture.Choose(why) || !MakeFolder(s.out, why)) {
        Note(kProgram, why);
        return false;
    }
    capture.frameRate = s.fps;
    capture.Apply();
    s.shape.Apply(capture);
    if (!s.shape.CheckRegion(why)) {
        Note(kProgram, why);
        return false;
    }
    if (!s.record.empty() && !(recorder = OpenRecording(s.record, s.fps, why))) {
        Note(kProgram, why);
        return false;
    }
    InstallStopSignals();
    ShowEngineLog(s.log);
    vantrel::share::SetLoadLimit(!s.noLoadLimit);
    vantrel::share::SetRefinement(s.refine == "on");
    vantrel::share::SetRefinementSettleMs(s.settleMs);
    vantrel::share::SetMaxBitrate(static_cast<std::uint32_t>(s.maxKbps));
    vantrel::share::SetRecovery(s.recovery == "on");
    Note(kProgram, "capturing " + capture.Describe() + s.shape.Describe() + ", " +
                       std::to_string(s.fps) + " pictures a second" +
                       (s.noLoadLimit ? " (no load limit)" : ""));
    if (!capture.notice.empty()) Note(kProgram, capture.notice);
    return true;
}

// What the main thread measures while the engines run.
struct Measurements {
    std::uint64_t startUs = 0;
    std::uint64_t keyRequests = 0, lastRequestUs = 0, decodedAfterLoss = 0, matched = 0;
    // Recovery feedback put on the way back, and what the sharer refused of it.
    std::uint64_t recoveryRequests = 0, confirmations = 0;
    std::uint32_t refusedFeedback = 0;
    std::uint64_t lossReports = 0;  // put on the way back
    double latencyMsTotal = 0, latencyMsMax = 0, decodeMsTotal = 0, lastLatencyMs = 0;
    std::uint64_t prevReadyUs = 0;
    // Every decoded picture that was matched with its source.
    double psnrTotal = 0, psnrMin = INFINITY;
    std::uint64_t psnrCount = 0;
    // The longest wait for a new picture during the run, from its start.
    std::uint64_t longestGapUs = 0;
    std::uint64_t runEndUs = 0;     // when the run time was over
    std::uint64_t cleanFromUs = 0;  // when the impaired part of the run ended
    bool everLoadLimited = false;   // the load rule held the share at 1 picture a second
    DecodedPicture lastDecoded;
    SourceMatch lastMatch;
    std::uint64_t framesSent = 0;  // when the sharing engine had ended
};

// One run: the sharing engine's messages go through the lossy transport to the
// viewing engine. Start, Run and Finish on the main thread, in that order; the
// engines' threads call only the sinks, the receiver and the history.
class Loopback {
public:
    Loopback(const Settings& settings, IVideoEngineShare* share, IVideoEngineBrowse* browse,
             IMessageRecorder* recorder)
        : m_Settings(settings),
          m_pShare(share),
          m_pBrowse(browse),
          m_ViewSink(browse, kPicturesKept),
          m_Receiver(browse, m_History, m_Events),
          m_Transport([this](int channelType,
                             const std::string& m) { m_Receiver.OnMessage(channelType, m); },
                      static_cast<std::uint32_t>(settings.seed)),
          // Each message is noted in the source history (to match decoded
          // pictures with their sources) and put on the transport.
          m_ShareSink(
              recorder,
              [this](int channelType, const char* data, std::uint32_t length) {
                  const ParsedMessage m = ParseMessage(data, length);
                  if (m.kind == ParsedMessage::Kind::kFragment)
                      m_History.OnFragmentSent(m.frameNumber, channelType == 13, m.index);
                  m_Transport.Send(channelType, data, length);
                  // With recovery the stream needs one whole key frame
                  // to start from: its fragments go out kKeyCopies
                  // times (the assembler takes a fragment once, by its
                  // index), which one lossy transport drop cannot undo.
                  // Without recovery so do those of the key frames that
                  // follow a loss: every lost one is asked for again, and
                  // at 10 % a key frame of some 30 fragments sent once
                  // almost always loses one.
                  // Other fragments go twice while the viewer reports loss
                  // (in the last two seconds).
                  // When the viewer's loss reports show a high loss on
                  // the way, every fragment goes more often
                  // (tools/common/recovery_feedback.h, RepeatRule).
                  // Fragments go twice for kAfterKeyCopiesUs after a key
                  // frame, and those of frames of several fragments
                  // kKeyCopies times for kAfterRecoveryCopiesUs after a
                  // recovery request was taken.
                  const std::uint64_t lastLoss = m_Receiver.LastLossUs();
                  const std::uint64_t now = NowUs();
                  if (channelType == 13) m_nLastKeyUs.store(now, std::memory_order_relaxed);
                  const bool large = m.kind == ParsedMessage::Kind::kFragment && m.count > 1;
                  const std::uint64_t lastKey = m_nLastKeyUs.load(std::memory_order_relaxed);
                  const std::uint64_t asked = m_nLastRecoveryUs.load(std::memory_order_relaxed);
                  const bool settling = m.kind == ParsedMessage::Kind::kFragment && lastKey != 0 &&
                                        now - lastKey < kAfterKeyCopiesUs;
                  const bool recovery = large && asked != 0 && now - asked < kAfterRecoveryCopiesUs;
                  const bool keyOrInfo =
                      channelType == 13 || m.kind == ParsedMessage::Kind::kScreenInfo;
                  const int usual = m_Settings.recovery != "on"
                                        ? (keyOrInfo && lastLoss != 0 ? kKeyCopies : 1)
                                    : keyOrInfo || recovery ? kKeyCopies
                                    : (lastLoss != 0 && now - lastLoss < 2000000) || settling ? 2
                                                                                              : 1;
                  int copies = usual;
                  if (m_Settings.recovery == "on") {
                      std::lock_guard lock(m_csRepeat);
                      copies = m_Repeat.Copies(
                          usual, m.kind == ParsedMessage::Kind::kFragment ? m.count : 1, now);
                      if (m.kind == ParsedMessage::Kind::kFragment)
                          m_Repeat.OnSent(m.frameNumber, copies);
                  }
                  for (int copy = 1; copy < copies; ++copy)
                      m_Transport.Send(channelType, data, length);
                  m_nWireBytes.fetch_add(std::uint64_t{length} * copies, std::memory_order_relaxed);
                  if (m.kind == ParsedMessage::Kind::kFragment && m_Events.On())
                      m_Events.Add("send " + std::to_string(m.frameNumber) + " " +
                                   std::to_string(m.index) + "/" + std::to_string(m.count) +
                                   (channelType == 13 ? " key" : "") + " x" +
                                   std::to_string(copies) + " " + std::to_string(length) + "B");
              }),
          // The viewer's recovery feedback goes back to the sharer through a
          // transport of its own, impaired like the forward one.
          m_Feedback([this](int channelType, const std::string& m) { OnFeedback(channelType, m); },
                     static_cast<std::uint32_t>(settings.seed) + 1),
          // A request is repeated when no picture came within a round trip
          // and the sharer's early capture, with room for a loaded machine.
          m_Pump(kRequestRepeatUs +
                 2000 * static_cast<std::uint64_t>(settings.delayMs + settings.jitterMs)),
          m_Status(!settings.quiet) {
        const Settings& s = settings;
        const Impairments impairments{s.loss, s.duplicate, s.reorder, s.delayMs, s.jitterMs};
        m_Transport.SetImpairments(impairments);
        m_Feedback.SetImpairments(impairments);
    }

    // Begins viewing, then sharing. false (everything undone, the engines
    // released, a note written) when sharing cannot begin.
    bool Start() {
        m_pBrowse->VEBrowseBegin(1, &m_ViewSink);
        m_Transport.Start();
        m_Feedback.Start();
        vantrel::quimbro::SetFrameObserver(ObserveFrame, &m_History);
        m_Run.startUs = NowUs();
        if (!m_Settings.events.empty()) m_Events.Enable(m_Run.startUs);
        if (m_pShare->VEShareBegin(m_Settings.capture.ShareMode(), &m_ShareSink, m_Settings.quality,
                                   static_cast<std::uint32_t>(m_Settings.fps)) != 0) {
            m_Transport.Stop(0);
            m_Feedback.Stop(0);
            m_pBrowse->VEBrowseEnd();
            vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
            IVideoEngineShare::Release();
            IVideoEngineBrowse::Release();
            Note(kProgram, StartFailureLine(m_Settings.capture, m_Settings.log));
            return false;
        }
        for (const std::uint32_t pid : m_Settings.capture.processes)
            m_pShare->VEShareAddProcess(pid);
        std::string why;
        if (!m_Settings.capture.KeepRestoreToken(why)) Note(kProgram, why);
        return true;
    }

    // Until the run time is over or a stop signal came: handles loss reports,
    // matches decoded pictures with their sources and keeps the status line
    // fresh. The last part of the run is clean: no more impairments, and
    // (without recovery) one key frame when the stream may have suffered, so
    // that the final picture measures the codec, not the last loss.
    void Run() {
        const auto runUs = static_cast<std::uint64_t>(m_Settings.duration * 1e6);
        const Settings& s = m_Settings;
        const std::uint64_t tailUs = std::min<std::uint64_t>(
            runUs / 4, 1000000 + 2 * 1000000 / s.fps +
                           static_cast<std::uint64_t>(s.delayMs + s.jitterMs) * 1000);
        while (!StopRequested() && NowUs() - m_Run.startUs < runUs) {
            const std::uint64_t now = NowUs();
            if (m_Run.cleanFromUs == 0 && now - m_Run.startUs >= runUs - tailUs)
                StartCleanTail(now);
            const SharingEvents events = LastSharingEvents();
            const CaptureWatch::Change change =
                m_Watch.Check(now, m_ShareSink.LastFrameUs(), LastEngineFailure(), events);
            if (change != CaptureWatch::Change::kNone) Note(kProgram, m_Watch.Line(change));
            if (const LoadWatch::Change load = m_Load.Check(events);
                load != LoadWatch::Change::kNone) {
                Note(kProgram, LoadWatch::Line(load, m_Settings.fps, kProgram));
                if (load == LoadWatch::Change::kLimited) m_Run.everLoadLimited = true;
            }
            SendRecoveryFeedback(now);
            // With recovery a loss asks for a key frame only when no picture
            // came for a second and four frame intervals (every recovery
            // lost), or at once before the first picture (nothing held to
            // recover from: the first key frame was lost).
            const std::uint64_t recoveryWaitUs =
                1000000 + 4 * 1000000 / static_cast<std::uint64_t>(m_Settings.fps);
            const bool recovering = m_Settings.recovery == "on" && m_Run.prevReadyUs != 0 &&
                                    now - m_Run.prevReadyUs < recoveryWaitUs;
            if (now - m_Run.lastRequestUs >= kKeyFrameRequestIntervalUs && !recovering &&
                m_Receiver.TakeLossReport())
                RequestKeyFrame();
            HandlePictures();
            if (now - m_nLastStatusUs >= 200000) {
                UpdateStatus(now);
                m_nLastStatusUs = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Ends within kEndingBudgetUs of the end of the run: waits (no longer) for
    // a picture from the clean tail, ends sharing, lets what is on its way
    // arrive and be decoded, ends viewing and releases both engines. Only
    // with --max-fps 0 (every frame sent is presented) it waits, up to 5 s,
    // for every frame a slow machine still decodes.
    void Finish() {
        m_Run.runEndUs = NowUs();
        m_Run.longestGapUs = std::max(m_Run.longestGapUs,
                                      m_Run.runEndUs - std::max(m_Run.prevReadyUs, m_Run.startUs));
        if (m_Run.cleanFromUs == 0) StartCleanTail(m_Run.runEndUs);
        const std::uint64_t endBy = m_Run.runEndUs + kEndingBudgetUs;
        const std::uint64_t settleBy = m_Run.runEndUs + kEndingBudgetUs / 3;
        while (NowUs() < settleBy) {
            HandlePictures();
            if (m_Run.lastMatch.frame && m_Run.lastMatch.frame->captureUs >= m_Run.cleanFromUs &&
                m_Run.lastDecoded.readyUs > m_Run.cleanFromUs)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pShare->VEShareEnd();
        vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
        // Let what is on its way arrive and be decoded.
        const std::uint64_t drainBy = NowUs() + (endBy - std::min(endBy, NowUs())) / 2;
        while (NowUs() < drainBy && !m_Transport.Idle())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_Run.framesSent = m_History.FramesSent();
        // Then the last pictures: until the budget is spent, and on while a
        // loaded machine still decodes the frames sent (a picture came within
        // kStillDecodingUs), up to 2 s; an unchanging screen sends nothing and
        // ends at the budget.
        const std::uint64_t allShownBy = NowUs() + 5000000;
        const std::uint64_t decodingBy = NowUs() + 2000000;
        auto waitingForAll = [&] {
            return m_Settings.maxFps == 0 && !StopRequested() &&
                   m_ViewSink.Ready() < m_Run.framesSent && NowUs() < allShownBy;
        };
        auto stillDecoding = [&] {
            const std::uint64_t now = NowUs();
            return !StopRequested() && now < decodingBy && m_Run.prevReadyUs != 0 &&
                   now - m_Run.prevReadyUs < kStillDecodingUs;
        };
        while (NowUs() < endBy || stillDecoding() || waitingForAll()) {
            HandlePictures();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_Transport.Stop(0);
        m_Feedback.Stop(0);
        m_Run.refusedFeedback = vantrel::share::RefusedRecoveryFeedback(m_pShare);
        m_pBrowse->VEBrowseEnd();
        HandlePictures();
        UpdateStatus(NowUs());
        m_Status.Finish();
        IVideoEngineShare::Release();
        IVideoEngineBrowse::Release();
    }

    const Measurements& Measured() const { return m_Run; }
    const EventLog& Events() const { return m_Events; }
    const SourceHistory& History() const { return m_History; }
    const PictureSink& ViewSink() const { return m_ViewSink; }
    const Receiver& GetReceiver() const { return m_Receiver; }
    LossyTransport::Counters TransportCounters() const { return m_Transport.GetCounters(); }
    std::uint64_t BytesSent() const { return m_ShareSink.Bytes(); }
    // With the repeated copies.
    std::uint64_t WireBytes() const { return m_nWireBytes.load(std::memory_order_relaxed); }
    std::uint64_t WorstSecondBytes() const { return m_ShareSink.WorstSecondBytes(); }
    // The loss on the way the last loss report showed, in percent; negative
    // before any.
    double LossEstimate() const {
        std::lock_guard lock(m_csRepeat);
        return m_Repeat.EstimatedLossPercent();
    }

private:
    void HandlePictures() {
        DecodedPicture d;
        for (std::size_t taken = 0; taken < kPicturesKept && m_ViewSink.Take(d); ++taken) {
            SourceMatch m = m_History.Match(d.picture, d.readyUs);
            if (m_Events.On())
                m_Events.Add("shown " +
                             (m.frame ? std::to_string(m.frame->frameNumber) : std::string("?")));
            m_ReadyWindow.push_back(d.readyUs);
            if (m_Receiver.LastLossUs() != 0 && d.readyUs > m_Receiver.LastLossUs())
                ++m_Run.decodedAfterLoss;
            m_Run.longestGapUs = std::max(m_Run.longestGapUs,
                                          d.readyUs - std::max(m_Run.prevReadyUs, m_Run.startUs));
            if (m.frame) {
                const double psnr = Psnr(d.picture, m.frame->picture);
                if (!std::isnan(psnr)) {
                    // An exact copy counts as 99 dB in the average.
                    m_Run.psnrTotal += std::isinf(psnr) ? 99.0 : psnr;
                    m_Run.psnrMin = std::min(m_Run.psnrMin, psnr);
                    ++m_Run.psnrCount;
                }
                ++m_Run.matched;
                m_Run.lastLatencyMs = static_cast<double>(d.readyUs - m.frame->captureUs) / 1000.0;
                m_Run.latencyMsTotal += m_Run.lastLatencyMs;
                m_Run.latencyMsMax = std::max(m_Run.latencyMsMax, m_Run.lastLatencyMs);
                // The render thread decodes a frame as soon as it has arrived,
                // but announces a picture no sooner than one presentation
                // interval after the previous one.
                const std::uint64_t intervalUs =
                    m_Settings.maxFps == 0
                        ? 0
                        : 1000000u / static_cast<std::uint64_t>(m_Settings.maxFps);
                const std::uint64_t start = std::max(m.deliveredUs, m_Run.prevReadyUs + intervalUs);
                if (d.readyUs > start)
                    m_Run.decodeMsTotal += static_cast<double>(d.readyUs - start) / 1000.0;
                m_Run.lastMatch = m;
            }
            m_Run.prevReadyUs = d.readyUs;
            m_Run.lastDecoded = std::move(d);
        }
    }

    // From `now` on the transport is clean; one key frame when the stream
    // may have suffered (a clean stream needs none: one would also cost the
    // frames still queued at the viewer, which its repeated screen
    // description empties). With recovery none either: the viewer's feedback,
    // now delivered, brings the picture back by reference (a key frame here
    // cost more than all the recoveries of the run, bench/loss_results.md),
    // and the fallback above asks for a key frame when that fails.
    void StartCleanTail(std::uint64_t now) {
        m_Run.cleanFromUs = now;
        m_Transport.SetImpairments(Impairments{});
        m_Feedback.SetImpairments(Impairments{});
        const Settings& s = m_Settings;
        const bool impaired = s.loss > 0 || s.duplicate > 0 || s.reorder > 0 || s.delayMs > 0 ||
                              s.jitterMs > 0 || m_Receiver.Losses() > 0;
        if (impaired && s.recovery != "on") RequestKeyFrame();
    }

    // Main thread: what the viewing engine has for the sharer goes on the way
    // back, each message twice (9 bytes each), so that one drop does not cost
    // a repeat's wait; a request again while no picture answers it.
    void SendRecoveryFeedback(std::uint64_t now) {
        vantrel::browse::RecoveryFeedback feedback;
        const bool fresh = vantrel::browse::TakeRecoveryFeedback(m_pBrowse, &feedback);
        for (const RecoveryMessage& r :
             m_Pump.Poll(fresh ? &feedback : nullptr, now, m_ViewSink.Ready())) {
            const std::string m = MakeRecoveryMessage(r);
            for (int copy = 0; copy < kFeedbackCopies; ++copy)
                m_Feedback.Send(kChannelRecovery, m.data(), static_cast<std::uint32_t>(m.size()));
            m_Events.Add(std::string("fb-send ") +
                         (r.kind == kRecoveryRequest ? "request " : "confirm ") +
                         std::to_string(r.keyId) + "." + std::to_string(r.number));
        }
        m_Run.recoveryRequests = m_Pump.Requests() + m_Pump.Repeats();
        m_Run.confirmations = m_Pump.Confirmations();
        LossReport report;
        if (m_Settings.recovery == "on" && now - m_nLastLossReportUs >= kLossReportIntervalUs &&
            m_Receiver.MeasureLoss(report)) {
            m_nLastLossReportUs = now;
            const std::string m = MakeLossReport(report);
            m_Feedback.Send(kChannelRecovery, m.data(), static_cast<std::uint32_t>(m.size()));
            ++m_Run.lossReports;
            if (m_Events.On())
                m_Events.Add("fb-send loss " + std::to_string(report.lastFrame) + " " +
                             std::to_string(report.missing) + "/" +
                             std::to_string(report.expected));
        }
    }

    // The feedback transport's thread: the sharer's end.
    void OnFeedback(int channelType, const std::string& message) {
        LossReport report;
        if (channelType == kChannelRecovery && ParseLossReport(message, report)) {
            std::lock_guard lock(m_csRepeat);
            const bool taken = m_Repeat.OnReport(report, NowUs());
            if (m_Events.On())
                m_Events.Add("fb-got loss " + std::to_string(report.lastFrame) + " " +
                             std::to_string(report.missing) + "/" +
                             std::to_string(report.expected) +
                             (taken ? Format(" estimate %.1f%%", m_Repeat.EstimatedLossPercent())
                                    : std::string(" refused")));
            return;
        }
        RecoveryMessage m;
        if (channelType != kChannelRecovery || !ParseRecoveryMessage(message, m)) return;
        const int result = m.kind == kRecoveryRequest
                               ? vantrel::share::RequestRecovery(m_pShare, m.keyId, m.number)
                               : vantrel::share::ConfirmReference(m_pShare, m.keyId, m.number);
        if (m.kind == kRecoveryRequest && result == 0)
            m_nLastRecoveryUs.store(NowUs(), std::memory_order_relaxed);
        if (m_Events.On())
            m_Events.Add(std::string("fb-got ") +
                         (m.kind == kRecoveryRequest ? "request " : "confirm ") +
                         std::to_string(m.keyId) + "." + std::to_string(m.number) +
                         (result == 0 ? "" : " refused"));
    }

    void RequestKeyFrame() {
        m_pShare->VEShareRequestIFrame();
        m_Events.Add("key-request");
        ++m_Run.keyRequests;
        m_Run.lastRequestUs = NowUs();
    }

    void UpdateStatus(std::uint64_t now) {
        const std::uint64_t bytes = m_ShareSink.Bytes();
        m_RateWindow.emplace_back(now, bytes);
        while (m_RateWindow.size() > 2 && now - m_RateWindow.front().first > 2000000)
            m_RateWindow.pop_front();
        while (!m_ReadyWindow.empty() && now - m_ReadyWindow.front() > 1000000)
            m_ReadyWindow.pop_front();
        const double spanS = static_cast<double>(now - m_RateWindow.front().first) / 1e6;
        const double kbps =
            spanS > 0 ? static_cast<double>(bytes - m_RateWindow.front().second) * 8 / 1000 / spanS
                      : 0;
        const double decodeMs = m_Run.matched ? m_Run.decodeMsTotal / double(m_Run.matched) : 0;
        std::string line = "captured " + std::to_string(m_History.Captured()) + "  sent " +
                           std::to_string(m_History.FramesSent()) + "  decoded " +
                           std::to_string(m_ViewSink.Ready()) + "  " + Format("%.0f kbit/s", kbps) +
                           "  enc " + Format("%.1f ms", m_History.AverageEncodeMs()) + "  dec " +
                           Format("%.1f ms", decodeMs) + "  latency " +
                           Format("%.0f ms", m_Run.lastLatencyMs) + "  " +
                           Format("%.1f fps", double(m_ReadyWindow.size()));
        if (m_Receiver.Losses() != 0) line += "  losses " + std::to_string(m_Receiver.Losses());
        m_Status.Update(line);
    }

    const Settings& m_Settings;
    IVideoEngineShare* const m_pShare;
    IVideoEngineBrowse* const m_pBrowse;
    EventLog m_Events;
    SourceHistory m_History;
    PictureSink m_ViewSink;
    Receiver m_Receiver;
    LossyTransport m_Transport;
    ShareSink m_ShareSink;
    LossyTransport m_Feedback;
    RecoveryFeedbackPump m_Pump;
    StatusLine m_Status;
    CaptureWatch m_Watch;
    LoadWatch m_Load;
    Measurements m_Run;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_RateWindow;  // (time, bytes)
    std::deque<std::uint64_t> m_ReadyWindow;
    std::uint64_t m_nLastStatusUs = 0;
    std::uint64_t m_nLastLossReportUs = 0;  // main thread
    // The sharer's end of the loss reports: the feedback thread and the
    // share sink's thread(s).
    mutable std::mutex m_csRepeat;
    RepeatRule m_Repeat;                         // Guarded by m_csRepeat.
    std::atomic<std::uint64_t> m_nWireBytes{0};  // the sink's thread(s), read at the end
    std::atomic<std::uint64_t> m_nLastKeyUs{0};  // when a key frame went out; the sink's thread(s)
    // When the sharer last took a recovery request; the feedback thread.
    std::atomic<std::uint64_t> m_nLastRecoveryUs{0};
};

// The PNGs of the last decoded picture and its source.
struct PictureFiles {
    std::string source, decoded, both;
    bool written = false;
};

// Writes source, decoded and side-by-side PNGs when a decoded picture was
// matched with its source; a note when writing fails.
PictureFiles WritePictures(const std::string& folder, const Measurements& run) {
    PictureFiles files{folder + "/source.png", folder + "/decoded.png",
                       folder + "/side-by-side.png"};
    if (run.lastMatch.frame && !run.lastDecoded.picture.Empty()) {
        const Picture& source = run.lastMatch.frame->picture;
        const Picture& decoded = run.lastDecoded.picture;
        std::string why;
        files.written = WritePng(files.source, source, why) &&
                        WritePng(files.decoded, decoded, why) &&
                        WritePng(files.both, SideBySide(source, decoded), why);
        if (!files.written) Note(kProgram, why);
    }
    return files;
}

void PrintSummary(const Settings& s, const Loopback& loopback, double psnr,
                  const PictureFiles& pictures, bool recordOk, std::uint64_t endUs) {
    const Measurements& run = loopback.Measured();
    const SourceHistory& history = loopback.History();
    const Receiver& receiver = loopback.GetReceiver();
    const auto counters = loopback.TransportCounters();
    const double seconds = static_cast<double>(endUs - run.startUs) / 1e6;
    // As the start line names it.
    const std::string source = s.capture.Describe() + s.shape.Describe();
    std::printf("%s summary\n", kProgram);
    auto row = [](const char* name, const std::string& value) {
        std::printf("  %-22s %s\n", name, value.c_str());
    };
    row("source", source + Format(", quality %.0f, %.0f fps", s.quality, s.fps));
    row("run time", Format("%.1f s", seconds));
    if (run.everLoadLimited)
        row("load rule", "the machine's load held the share at 1 picture a second for a while");
    row("frames captured", std::to_string(history.Captured()));
    row("frames sent",
        std::to_string(run.framesSent) + " (" + std::to_string(history.KeyFramesSent()) + " key)");
    // The viewer announces at most one picture per presentation interval
    // (--max-fps), the newest: frames decoded within one interval show once.
    row("frames decoded", std::to_string(loopback.ViewSink().Ready()) + " of " +
                              std::to_string(run.framesSent) + " sent" +
                              (s.maxFps == 0 ? std::string()
                                             : Format(" (pictures shown, at most %.0f a second)",
                                                      static_cast<double>(s.maxFps))));
    row("longest gap",
        Format("%.2f s without a new picture", static_cast<double>(run.longestGapUs) / 1e6));
    row("messages", std::to_string(counters.sent) + " sent, " + std::to_string(counters.dropped) +
                        " dropped, " + std::to_string(counters.duplicated) + " duplicated, " +
                        std::to_string(counters.reordered) + " reordered");
    row("data rate",
        Format("%.1f kbit/s", static_cast<double>(loopback.BytesSent()) * 8 / 1000 / seconds));
    row("worst second",
        Format("%.1f kbit/s", static_cast<double>(loopback.WorstSecondBytes()) * 8 / 1000) +
            (s.maxKbps > 0 ? Format(" (ceiling %.0f kbit/s)", s.maxKbps) : std::string()));
    row("encode", Format("%.2f ms per frame", history.AverageEncodeMs()));
    row("decode (estimate)",
        Format("%.2f ms per frame", run.matched ? run.decodeMsTotal / double(run.matched) : 0));
    row("capture to picture",
        run.matched ? Format("%.0f ms average, %.0f ms max",
                             run.latencyMsTotal / double(run.matched), run.latencyMsMax)
                    : "n/a");
    row("losses detected", std::to_string(receiver.Losses()) + ", key frames requested " +
                               std::to_string(run.keyRequests));
    row("recovery",
        s.recovery == "on"
            ? std::to_string(run.recoveryRequests) + " requests, " +
                  std::to_string(run.confirmations) + " references confirmed, " +
                  std::to_string(run.refusedFeedback) + " refused, " +
                  std::to_string(run.lossReports) + " loss reports" +
                  (loopback.LossEstimate() < 0
                       ? std::string()
                       : Format(" (last: %.0f %% lost on the way)", loopback.LossEstimate()))
            : std::string("off"));
    row("decoded after loss", std::to_string(receiver.Losses() ? run.decodedAfterLoss : 0));
    // The figures of a lossy run in one line (bench/loss_bench.sh reads it
    // and sets the bytes against a lossless run of the same settings).
    const std::uint64_t shown = loopback.ViewSink().Ready();
    row("loss figures",
        "shown " + std::to_string(shown) + " of " + std::to_string(run.framesSent) +
            Format(" (%.0f%%)",
                   run.framesSent ? 100.0 * double(shown) / double(run.framesSent) : 0) +
            Format(", gap %.2f s", static_cast<double>(run.longestGapUs) / 1e6) + ", key " +
            std::to_string(history.KeyFramesSent()) + ", recoveries " +
            std::to_string(run.keyRequests + run.recoveryRequests) + ", bytes " +
            std::to_string(loopback.BytesSent()));
    row("bytes on the wire",
        std::to_string(loopback.WireBytes()) + " (the engine's messages with the repeated copies)");
    row("PSNR", PsnrText(psnr) + " final picture");
    row("PSNR all pictures", run.psnrCount
                                 ? PsnrText(run.psnrTotal / double(run.psnrCount)) + " average, " +
                                       PsnrText(run.psnrMin) + " lowest, over " +
                                       std::to_string(run.psnrCount) + " pictures"
                                 : "n/a");
    if (pictures.written)
        row("pictures", pictures.source + " " + pictures.decoded + " " + pictures.both);
    if (!s.record.empty()) row("recording", s.record + (recordOk ? "" : " (write failed)"));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s = ParseSettings(argc, argv);
    std::unique_ptr<IMessageRecorder> recorder;  // null without --record
    if (!SetUpSource(s, recorder)) return 2;

    vantrel::browse::SetPresentationInterval(s.maxFps == 0 ? 0 : 1000 / s.maxFps);
    vantrel::share::SetKeyFrameInterval(static_cast<std::uint32_t>(s.keyInterval * 1000 + 0.5));
    IVideoEngineBrowse* browse = IVideoEngineBrowse::Instance();
    IVideoEngineShare* share = IVideoEngineShare::Instance();
    if (!browse || !share) {
        Note(kProgram, "the engines could not be created");
        return 1;
    }
    Loopback loopback(s, share, browse, recorder.get());
    // Sharing cannot start when the capture source is unusable (a display of
    // an unsupported depth, a size the encoder refuses).
    if (!loopback.Start()) return 2;
    loopback.Run();
    loopback.Finish();
    const bool recordOk = !recorder || recorder->Close();
    const std::uint64_t endUs = NowUs();

    const Measurements& run = loopback.Measured();
    const double psnr = run.lastMatch.frame
                            ? Psnr(run.lastDecoded.picture, run.lastMatch.frame->picture)
                            : std::nan("");
    const PictureFiles pictures = WritePictures(s.out, run);
    if (!s.events.empty() && !loopback.Events().Write(s.events))
        Note(kProgram, "could not write " + s.events);
    PrintSummary(s, loopback, psnr, pictures, recordOk, endUs);
    if (!run.lastMatch.frame) {
        const EngineFailure failure = LastEngineFailure();
        Note(kProgram, "no picture was decoded" +
                           (failure.text.empty() ? std::string() : ": " + failure.text));
        return 1;
    }
    if (!pictures.written || !recordOk) return 1;
    return 0;
}
