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

#include "browse/IVideoEngineBrowse.h"
#include "components/quimbro/quimbro.h"
#include "share/IVideoEngineShare.h"
#include "tools/common/capture_choice.h"
#include "tools/common/engine_sinks.h"
#include "tools/common/options.h"
#include "tools/common/picture.h"
#include "tools/common/recording.h"
#include "tools/common/tool_support.h"
#include "tools/common/video_message.h"
#include "tools/loopback/lossy_transport.h"
#include "tools/loopback/source_history.h"

using namespace vantrel::tools;

namespace {

constexpr const char* kProgram = "vantrel-loopback";
// A loss report asks the sharer for a key frame at most this often, as a
// client would rate-limit its requests so a burst of losses is one request.
constexpr std::uint64_t kKeyFrameRequestIntervalUs = 500000;
// The viewing engine's render thread pauses 100 ms after each picture.
constexpr std::uint64_t kRenderPauseUs = 100000;
// Decoded pictures waiting for the main loop, which compares each with its
// source; when the comparisons are slower than the render thread the oldest
// are dropped, and the loop takes at most this many per turn so that it still
// watches the clock and the stop signal.
constexpr std::size_t kPicturesKept = 4;

struct Settings {
    CaptureChoice capture;
    bool quiet = false, log = false;
    int quality = 30, fps = 5;
    double duration = 4.0;
    std::string out = "vantrel-loopback-out";
    std::string record;
    double loss = 0, duplicate = 0, reorder = 0;
    int delayMs = 0, jitterMs = 0, seed = 1;
};

// The viewer's end of the transport: watches for loss as a client's session
// would (to ask for a key frame), then feeds the viewing engine.
class Receiver {
public:
    Receiver(IVideoEngineBrowse* engine, SourceHistory& history)
        : m_engine(engine),
          m_history(history),
          m_assembler(nullptr, [this](const std::string&) { ReportLoss(); }) {}

    void OnMessage(int channelType, const std::string& message) {
        const auto length = static_cast<std::uint32_t>(message.size());
        const ParsedMessage m = ParseMessage(message.data(), length);
        if (m.kind == ParsedMessage::Kind::kScreenInfo) {
            m_screenInfoSeen = true;
            m_assembler.OnScreenInfo();
        } else if (m.kind == ParsedMessage::Kind::kFragment) {
            if (!m_screenInfoSeen) ReportLoss();
            m_assembler.OnFragment(m, channelType);
        }
        m_engine->OnData(message.data(), length, channelType);
        if (m.kind == ParsedMessage::Kind::kFragment && int(m.index) >= int(m.count) - 1)
            m_history.OnDelivered(m.frameNumber, NowUs());
    }
    // Main thread: whether a key frame should be asked for.
    bool TakeLossReport() { return m_lossReported.exchange(false); }
    std::uint64_t Losses() const { return m_losses.load(); }
    std::uint64_t LastLossUs() const { return m_lastLossUs.load(); }

private:
    void ReportLoss() {
        ++m_losses;
        m_lastLossUs.store(NowUs());
        m_lossReported.store(true);
    }
    IVideoEngineBrowse* m_engine;
    SourceHistory& m_history;
    FrameAssembler m_assembler;     // delivery thread only
    bool m_screenInfoSeen = false;  // delivery thread only
    std::atomic<bool> m_lossReported{false};
    std::atomic<std::uint64_t> m_losses{0};
    std::atomic<std::uint64_t> m_lastLossUs{0};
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
    o.Int("quality", &s.quality, 0, 51, "H.264 quantiser, 0 sharpest .. 51 coarsest (default 30)");
    o.Int("fps", &s.fps, 1, 30, "capture frame rate (default 5)");
    o.Double("duration", &s.duration, 0.5, 3600, "seconds to run (default 4)");
    o.String("out", &s.out, "DIR", "folder for the PNGs (default vantrel-loopback-out)");
    o.String("record", &s.record, "FILE", "record every message (see vantrel-dump)");
    o.Double("loss", &s.loss, 0, 100, "percent of messages the transport drops");
    o.Double("duplicate", &s.duplicate, 0, 100, "percent of messages delivered twice");
    o.Double("reorder", &s.reorder, 0, 100, "percent of messages held back behind later ones");
    o.Int("delay", &s.delayMs, 0, 10000, "milliseconds every message is delayed");
    o.Int("jitter", &s.jitterMs, 0, 10000, "up to this many more milliseconds, at random");
    o.Int("seed", &s.seed, 0, 1 << 30, "seed of the transport's random choices (default 1)");
    o.Switch("quiet", &s.quiet, "no status line; only the summary");
    o.Switch("log", &s.log, "show the engines' log lines");
    o.ParseOrExit(argc, argv);
    s.capture.CheckFlags(o);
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

}  // namespace

int main(int argc, char** argv) {
    Settings s = ParseSettings(argc, argv);
    CaptureChoice& capture = s.capture;
    std::string why;
    if (!capture.Choose(why) || !MakeFolder(s.out, why)) {
        Note(kProgram, why);
        return 2;
    }
    RecordingWriter recorder;
    if (!s.record.empty() && !recorder.Open(s.record, why)) {
        Note(kProgram, why);
        return 2;
    }
    InstallStopSignals();
    ShowEngineLog(s.log);
    capture.frameRate = s.fps;
    capture.Apply();
    if (!s.quiet && capture.synthetic)
        Note(kProgram,
             "capturing the synthetic desktop, " + std::to_string(capture.width) + "x" +
                 std::to_string(capture.height) +
                 (capture.fallbackReason.empty() ? "" : " (" + capture.fallbackReason + ")"));
    else if (!s.quiet)
        Note(kProgram, std::string("capturing the ") + capture.Name());

    // The viewing side: engine, render sink and the transport that feeds it.
    IVideoEngineBrowse* browse = IVideoEngineBrowse::Instance();
    IVideoEngineShare* share = IVideoEngineShare::Instance();
    if (!browse || !share) {
        Note(kProgram, "the engines could not be created");
        return 1;
    }
    SourceHistory history;
    PictureSink viewSink(browse, kPicturesKept);
    Receiver receiver(browse, history);
    LossyTransport transport(
        [&receiver](int channelType, const std::string& m) { receiver.OnMessage(channelType, m); },
        static_cast<std::uint32_t>(s.seed));
    Impairments impairments{s.loss, s.duplicate, s.reorder, s.delayMs, s.jitterMs};
    transport.SetImpairments(impairments);
    // Each message is noted in the source history (to match decoded pictures
    // with their sources) and put on the transport.
    ShareSink shareSink(s.record.empty() ? nullptr : &recorder,
                        [&](int channelType, const char* data, std::uint32_t length) {
                            const ParsedMessage m = ParseMessage(data, length);
                            if (m.kind == ParsedMessage::Kind::kFragment)
                                history.OnFragmentSent(m.frameNumber, channelType == 13, m.index);
                            transport.Send(channelType, data, length);
                        });

    browse->VEBrowseBegin(1, &viewSink);
    transport.Start();
    vantrel::quimbro::SetFrameObserver(ObserveFrame, &history);
    const std::uint64_t startUs = NowUs();
    if (share->VEShareBegin(0, &shareSink, s.quality, static_cast<std::uint32_t>(s.fps)) != 0) {
        transport.Stop(0);
        browse->VEBrowseEnd();
        vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
        IVideoEngineShare::Release();
        IVideoEngineBrowse::Release();
        Note(kProgram, capture.StartFailure(s.log));
        return 1;
    }
    if (!capture.KeepRestoreToken(why)) Note(kProgram, why);

    // Main loop: the caller's thread. Handles loss reports, matches decoded
    // pictures with their sources and keeps the status line fresh.
    StatusLine status(!s.quiet);
    std::uint64_t keyRequests = 0, lastRequestUs = 0, decodedAfterLoss = 0, matched = 0;
    double latencyMsTotal = 0, latencyMsMax = 0, decodeMsTotal = 0, lastLatencyMs = 0;
    std::uint64_t prevReadyUs = 0;
    DecodedPicture lastDecoded;
    SourceMatch lastMatch;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> rateWindow;  // (time, bytes)
    std::deque<std::uint64_t> readyWindow;
    std::uint64_t lastStatusUs = 0;

    auto handlePictures = [&] {
        DecodedPicture d;
        for (std::size_t taken = 0; taken < kPicturesKept && viewSink.Take(d); ++taken) {
            SourceMatch m = history.Match(d.picture);
            readyWindow.push_back(d.readyUs);
            if (receiver.LastLossUs() != 0 && d.readyUs > receiver.LastLossUs()) ++decodedAfterLoss;
            if (m.frame) {
                ++matched;
                lastLatencyMs = static_cast<double>(d.readyUs - m.frame->captureUs) / 1000.0;
                latencyMsTotal += lastLatencyMs;
                latencyMsMax = std::max(latencyMsMax, lastLatencyMs);
                // The render thread starts on a frame when it has arrived and
                // the pause after the previous picture is over.
                const std::uint64_t start = std::max(m.deliveredUs, prevReadyUs + kRenderPauseUs);
                if (d.readyUs > start)
                    decodeMsTotal += static_cast<double>(d.readyUs - start) / 1000.0;
                lastMatch = m;
            }
            prevReadyUs = d.readyUs;
            lastDecoded = std::move(d);
        }
    };
    auto requestKeyFrame = [&] {
        share->VEShareRequestIFrame();
        ++keyRequests;
        lastRequestUs = NowUs();
    };
    auto updateStatus = [&](std::uint64_t now) {
        const std::uint64_t bytes = shareSink.Bytes();
        rateWindow.emplace_back(now, bytes);
        while (rateWindow.size() > 2 && now - rateWindow.front().first > 2000000)
            rateWindow.pop_front();
        while (!readyWindow.empty() && now - readyWindow.front() > 1000000) readyWindow.pop_front();
        const double spanS = static_cast<double>(now - rateWindow.front().first) / 1e6;
        const double kbps =
            spanS > 0 ? static_cast<double>(bytes - rateWindow.front().second) * 8 / 1000 / spanS
                      : 0;
        std::string line = "captured " + std::to_string(history.Captured()) + "  sent " +
                           std::to_string(history.FramesSent()) + "  decoded " +
                           std::to_string(viewSink.Ready()) + "  " + Format("%.0f kbit/s", kbps) +
                           "  enc " + Format("%.1f ms", history.AverageEncodeMs()) + "  dec " +
                           Format("%.1f ms", matched ? decodeMsTotal / double(matched) : 0) +
                           "  latency " + Format("%.0f ms", lastLatencyMs) + "  " +
                           Format("%.1f fps", double(readyWindow.size()));
        if (receiver.Losses() != 0) line += "  losses " + std::to_string(receiver.Losses());
        status.Update(line);
    };

    const auto runUs = static_cast<std::uint64_t>(s.duration * 1e6);
    while (!StopRequested() && NowUs() - startUs < runUs) {
        const std::uint64_t now = NowUs();
        if (now - lastRequestUs >= kKeyFrameRequestIntervalUs && receiver.TakeLossReport())
            requestKeyFrame();
        handlePictures();
        if (now - lastStatusUs >= 200000) {
            updateStatus(now);
            lastStatusUs = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Finish on a clean picture: no more impairments, one key frame, and wait
    // (bounded) until a picture from after it has been decoded.
    transport.SetImpairments(Impairments{});
    const std::uint64_t finalRequestUs = NowUs();
    requestKeyFrame();
    const std::uint64_t settleUntil = finalRequestUs + 4000000 + 2 * 1000000 / s.fps +
                                      static_cast<std::uint64_t>(s.delayMs + s.jitterMs) * 1000;
    while (NowUs() < settleUntil) {
        handlePictures();
        if (lastMatch.frame && lastMatch.frame->captureUs >= finalRequestUs &&
            lastDecoded.readyUs > finalRequestUs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    share->VEShareEnd();
    vantrel::quimbro::SetFrameObserver(nullptr, nullptr);
    // Let what is on its way arrive and be decoded.
    const std::uint64_t drainUntil = NowUs() + 1500000;
    while (NowUs() < drainUntil && !transport.Idle())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t framesSent = history.FramesSent();
    const std::uint64_t quietUntil = NowUs() + 600000;
    while (NowUs() < quietUntil) {
        handlePictures();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    transport.Stop(0);
    browse->VEBrowseEnd();
    handlePictures();
    updateStatus(NowUs());
    status.Finish();
    IVideoEngineShare::Release();
    IVideoEngineBrowse::Release();
    const bool recordOk = s.record.empty() || recorder.Close();
    const std::uint64_t endUs = NowUs();

    // Pictures and summary.
    const auto counters = transport.GetCounters();
    const double seconds = static_cast<double>(endUs - startUs) / 1e6;
    const double psnr =
        lastMatch.frame ? Psnr(lastDecoded.picture, lastMatch.frame->picture) : std::nan("");
    bool wrote = false;
    std::string sourcePng = s.out + "/source.png", decodedPng = s.out + "/decoded.png",
                bothPng = s.out + "/side-by-side.png";
    if (lastMatch.frame && !lastDecoded.picture.Empty()) {
        wrote = WritePng(sourcePng, lastMatch.frame->picture, why) &&
                WritePng(decodedPng, lastDecoded.picture, why) &&
                WritePng(bothPng, SideBySide(lastMatch.frame->picture, lastDecoded.picture), why);
        if (!wrote) Note(kProgram, why);
    }
    const std::string source = capture.synthetic
                                   ? "synthetic desktop " + std::to_string(capture.width) + "x" +
                                         std::to_string(capture.height)
                                   : std::string(capture.Name());
    std::printf("%s summary\n", kProgram);
    auto row = [](const char* name, const std::string& value) {
        std::printf("  %-22s %s\n", name, value.c_str());
    };
    row("source", source + Format(", quality %.0f, %.0f fps", s.quality, s.fps));
    row("run time", Format("%.1f s", seconds));
    row("frames captured", std::to_string(history.Captured()));
    row("frames sent",
        std::to_string(framesSent) + " (" + std::to_string(history.KeyFramesSent()) + " key)");
    row("frames decoded", std::to_string(viewSink.Ready()));
    row("messages", std::to_string(counters.sent) + " sent, " + std::to_string(counters.dropped) +
                        " dropped, " + std::to_string(counters.duplicated) + " duplicated, " +
                        std::to_string(counters.reordered) + " reordered");
    row("data rate",
        Format("%.1f kbit/s", static_cast<double>(shareSink.Bytes()) * 8 / 1000 / seconds));
    row("encode", Format("%.2f ms per frame", history.AverageEncodeMs()));
    row("decode (estimate)",
        Format("%.2f ms per frame", matched ? decodeMsTotal / double(matched) : 0));
    row("capture to picture", matched ? Format("%.0f ms average, %.0f ms max",
                                               latencyMsTotal / double(matched), latencyMsMax)
                                      : "n/a");
    row("losses detected", std::to_string(receiver.Losses()) + ", key frames requested " +
                               std::to_string(keyRequests));
    row("decoded after loss", std::to_string(receiver.Losses() ? decodedAfterLoss : 0));
    row("PSNR", PsnrText(psnr));
    if (wrote) row("pictures", sourcePng + " " + decodedPng + " " + bothPng);
    if (!s.record.empty()) row("recording", s.record + (recordOk ? "" : " (write failed)"));
    std::fflush(stdout);
    if (!lastMatch.frame) {
        Note(kProgram, "no picture was decoded");
        return 1;
    }
    if (!wrote || !recordOk) return 1;
    return 0;
}
