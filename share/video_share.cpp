#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "contracts/ostrilo.h"
#include "protocol/video_messages.h"
#include "share/video_share_internal.h"

namespace {

constexpr int kCaptureBitsPerPixel = 24;
constexpr std::uint32_t kUnknownProcess = 0xFFFFFFFFu;
constexpr std::uint32_t kDefaultFrameRate = 3;
constexpr int kDefaultQuality = 37;
constexpr std::uint32_t kLogEveryNthFrame = 10;
// Load samples averaged by the monitor (one a second).
constexpr std::uint32_t kLoadWindow = 5;
// Resting this long on a still screen pauses the load monitor until the next
// capture: a screen that changes more often keeps its load sampled.
constexpr std::uint32_t kLoadPauseMs = 2000;

// Hands each fragment message to the caller's data sink, counting the bytes.
class CDataSinkFragments final : public vantrel::protocol::IFragmentSink {
public:
    explicit CDataSinkFragments(IVideoShareDataSink* sink) : m_pSink(sink) {}
    void OnFragment(int channelType, const char* data, std::uint32_t length) override {
        m_nBytes += length;
        m_pSink->OnShareData(channelType, length, data);
    }
    std::uint32_t Bytes() const { return m_nBytes; }

private:
    IVideoShareDataSink* m_pSink;
    std::uint32_t m_nBytes = 0;
};

// The share of a picture that the rectangles cover (overlaps counted twice,
// so at most 1 is an upper bound); 1 when they are unknown.
double ChangedShare(const RecorderFrame& frame, const RecorderScreenInfo& info) {
    if (frame.pChangedRects == nullptr) return 1.0;
    const double area =
        static_cast<double>(std::max<int>(info.nWidth, 1)) * std::max<int>(info.nHeight, 1);
    double changed = 0;
    for (std::uint32_t i = 0; i < frame.nChangedRects; ++i) {
        const RecorderRect& r = frame.pChangedRects[i];
        changed += std::max(0.0, static_cast<double>(r.width)) *
                   std::max(0.0, static_cast<double>(r.height));
    }
    return std::min(1.0, changed / area);
}

void ShareThreadEntry(void* engine) {
    CVideoShare::ShareThreadProc(engine);
}

}  // namespace

CVideoShare::CVideoShare(ShareCollaborators collaborators)
    : m_pEncoder(std::move(collaborators.pEncoder)),
      m_pVideoSource(collaborators.pVideoSource),
      m_pCaptureQuiet(collaborators.pCaptureQuiet),
      m_fnDestroyVideoSource(std::move(collaborators.destroyVideoSource)),
      m_fnQueryWindowOwner(std::move(collaborators.queryWindowOwner)),
      m_pClock(collaborators.pClock != nullptr ? collaborators.pClock
                                               : &vantrel::platform::SystemClock()),
      m_fnReadSettings(std::move(collaborators.readSettings)),
      m_bLoadLimit((m_fnReadSettings ? m_fnReadSettings() : ShareSettings{}).loadLimit),
      m_pDataSink(nullptr),
      m_bSharing(0),
      m_nScreenValue(0),
      m_ScreenInfo{},
      m_nShareMode(0),
      m_nQuality(kDefaultQuality),
      m_pWakeEvent(vantrel::platform::CreateHandleEvent()),
      m_nFrameRate(kDefaultFrameRate),
      m_nRequestedFrameRate(kDefaultFrameRate),
      m_CpuMonitor(this, kLoadWindow, 20, 80, collaborators.loadMonitor),
      m_nFrameNum(0),
      m_fnReadReceiverBitrate(std::move(collaborators.readReceiverBitrate)) {
    CRtLogLine(kRtLogLevelEvent) << "CVideoShare::CVideoShare()";
}

CVideoShare::~CVideoShare() {
    VEShareEnd();
    if (m_pVideoSource != nullptr) {
        if (m_fnDestroyVideoSource) m_fnDestroyVideoSource();
        m_pVideoSource = nullptr;
    }
    CRtLogLine(kRtLogLevelEvent) << "CVideoShare::~CVideoShare()";
    std::vector<std::uint32_t>().swap(m_ProcessIds);
    // Stopped here rather than by the member's destructor, so that no tick can
    // reach OnCpuUsage once the members after the monitor are gone.
    m_CpuMonitor.Stop();
}

void CVideoShare::ApplySettings() {
    const ShareSettings settings = m_fnReadSettings ? m_fnReadSettings() : ShareSettings{};
    m_bLoadLimit.store(settings.loadLimit, std::memory_order_relaxed);
    m_nKeyFrameIntervalMs = settings.keyFrameIntervalMs;
    m_nMaxBitrateKbps = settings.maxBitrateKbps;
}

std::int32_t CVideoShare::VEShareReserved(std::uint32_t) {
    return 0;
}

int CVideoShare::VEShareBegin(int mode, IVideoShareDataSink* dataSink, int quality,
                              std::uint32_t frameRate) {
    CRtLogLine(kRtLogLevelEvent) << "CVideoShare::VEShareBegin(), Q = " << quality
                                 << " FPS = " << frameRate;
    if (m_bSharing.load(std::memory_order_relaxed) != 0 || dataSink == nullptr ||
        m_pVideoSource == nullptr || m_pEncoder == nullptr || m_pWakeEvent == nullptr)
        return kVEResultRefused;

    ApplySettings();
    m_pDataSink.store(dataSink, std::memory_order_relaxed);
    ClearProcesses();
    m_nShareMode = mode;
    m_nQuality.store(quality, std::memory_order_relaxed);
    // The share thread divides by the rate.
    const std::uint32_t rate = std::max<std::uint32_t>(frameRate, 1);
    m_nFrameRate.store(rate, std::memory_order_relaxed);
    m_nRequestedFrameRate.store(rate, std::memory_order_relaxed);

    // A wake-up left from the last share (a rate change after it ended) is dropped.
    m_pWakeEvent->Reset();

    auto fail = [this] {
        m_bSharing.store(0, std::memory_order_relaxed);
        return kVEResultRefused;
    };
    if (m_pVideoSource->Initialize(static_cast<IRecorderVideoSink*>(this), kCaptureBitsPerPixel) !=
        0) {
        CRtLogLine(kRtLogLevelEvent) << "CVideoShare::Data Source Initialize() Failed!";
        return fail();
    }
    m_pVideoSource->SetShareFlag(mode == kVEShareModeWholePicture ? 1 : 0);
    if (m_pVideoSource->BeginRecord() == 0) {
        CRtLogLine(kRtLogLevelEvent) << "CVideoShare::Data Source BeginRecord() Failed!";
        return fail();
    }
    m_bSharing.store(1, std::memory_order_relaxed);
    m_nFrameNum = 0;
    m_RateCeiling.Start(static_cast<std::uint32_t>(std::min<std::uint64_t>(
                            std::uint64_t{m_nMaxBitrateKbps} * 1000, 0xFFFFFFFFu)),
                        quality, rate);
    if (m_fnReadReceiverBitrate) m_RateCeiling.SetReceiverBps(m_fnReadReceiverBitrate());
    m_bKeyDue.store(true, std::memory_order_relaxed);
    if (m_LastRaise != CRateCeiling::Raise{}) {
        m_LastRaise = {};
        m_pEncoder->SetQpRaise(0, 0, 0);
    }
    // The first frame is a key frame: the interval counts from the start.
    m_nLastKeyFrameMs.store(m_pClock->NowMs(), std::memory_order_relaxed);
    m_nLastRefreshMs = m_nLastKeyFrameMs.load(std::memory_order_relaxed);
    m_pShareThread = vantrel::platform::CreateThread(&ShareThreadEntry, this);
    if (m_pShareThread == nullptr) return fail();
    // This share ignores the load: its monitor need not wake every second.
    if (!m_bLoadLimit.load(std::memory_order_relaxed)) m_CpuMonitor.Stop();
    return 0;
}

void CVideoShare::VEShareEnd() {
    CRtLogLine(kRtLogLevelEvent) << "CVideoShare::VEShareEnd()";
    if (m_bSharing.load(std::memory_order_relaxed) == 0) return;
    m_bSharing.store(0, std::memory_order_relaxed);
    m_pWakeEvent->Set();
    ClearProcesses();
    m_pShareThread->Join();
    m_pShareThread.reset();
    if (m_pVideoSource != nullptr) m_pVideoSource->EndRecord();
    // Idle, the monitor runs again (stopped by a share without the load rule).
    if (!m_CpuMonitor.IsTimerRunning()) m_CpuMonitor.Start(this, kLoadWindow);
}

void CVideoShare::ClearProcesses() {
    m_ProcessIds.clear();
    if (m_pVideoSource != nullptr) m_pVideoSource->ClearProcesses();
}

void CVideoShare::VEShareAddProcess(std::uint32_t processId) {
    if (m_pVideoSource != nullptr) m_pVideoSource->AddProcess(processId);
    m_ProcessIds.push_back(processId);
}

void CVideoShare::VEShareSetValue(std::uint32_t value) {
    if (m_pVideoSource != nullptr) m_pVideoSource->SetShareValue(value);
}

int CVideoShare::VEShareIsInShare(std::uint32_t value) {
    if (m_nShareMode != kVEShareModeApplication) return 1;
    if (m_pVideoSource == nullptr) return 0;
    return m_pVideoSource->IsInShare(value);
}

int CVideoShare::VEShareIsWindowShared(std::uintptr_t hwnd) {
    if (m_nShareMode != kVEShareModeApplication) return 1;
    std::uint32_t processId = kUnknownProcess;
    if (m_fnQueryWindowOwner) m_fnQueryWindowOwner(hwnd, &processId);
    return std::find(m_ProcessIds.begin(), m_ProcessIds.end(), processId) != m_ProcessIds.end() ? 1
                                                                                                : 0;
}

void CVideoShare::VEShareRequestIFrame() {
    CRtLogLine(kRtLogLevelEvent) << "CVideoShare::Request I Frame.";
    if (m_pEncoder == nullptr) {
        CRtLogLine(kRtLogLevelEvent) << "CVideoShare::m_pFaldeno = NULL";
        return;
    }
    RefreshReceivers();
    // A share thread that waits on a still screen codes the key frame now.
    if (m_pWakeEvent) m_pWakeEvent->Set();
}

bool CVideoShare::RequestRecovery(VideoFrameName lastGood) {
    if (m_pEncoder == nullptr || !m_pEncoder->RequestRecovery(lastGood)) {
        m_nRefusedFeedback.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // The viewer waits for the recovery frame: the next capture comes early.
    m_bCaptureSoon.store(true, std::memory_order_relaxed);
    if (m_pWakeEvent) m_pWakeEvent->Set();
    return true;
}

bool CVideoShare::ConfirmReference(VideoFrameName frame) {
    if (m_pEncoder == nullptr || !m_pEncoder->ConfirmReference(frame)) {
        m_nRefusedFeedback.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void CVideoShare::RefreshReceivers() {
    if (m_pDataSink.load(std::memory_order_relaxed) != nullptr) {
        RecorderScreenInfo info;
        {
            std::lock_guard<vantrel::platform::Mutex> lock(m_csScreenInfo);
            info = m_ScreenInfo;
        }
        SendScreenInfo(info, m_nQuality.load(std::memory_order_relaxed));
    }
    m_bKeyDue.store(true, std::memory_order_relaxed);
    m_pEncoder->ForceKeyFrame();
}

void CVideoShare::RefreshWhenDue(std::uint32_t nowMs, std::uint32_t captureIntervalMs) {
    if (m_nKeyFrameIntervalMs == 0 || m_pEncoder == nullptr) return;
    // Ages in unsigned 32-bit arithmetic, so the wrap of the clock is no step.
    const std::uint32_t sinceKey = nowMs - m_nLastKeyFrameMs.load(std::memory_order_relaxed);
    const std::uint32_t sinceRefresh = nowMs - m_nLastRefreshMs;
    // A refresh that has not come out yet (the capture thread is behind) is
    // not asked for twice.
    const std::uint32_t age = std::min(sinceKey, sinceRefresh);
    if (static_cast<std::uint64_t>(age) + captureIntervalMs <= m_nKeyFrameIntervalMs) return;
    m_nLastRefreshMs = nowMs;
    RefreshReceivers();
}

std::uint32_t CVideoShare::MsUntilRefresh(std::uint32_t nowMs,
                                          std::uint32_t captureIntervalMs) const {
    if (m_nKeyFrameIntervalMs == 0) return vantrel::platform::kWaitInfinite;
    // RefreshWhenDue's test, solved for the time.
    const std::uint32_t sinceKey = nowMs - m_nLastKeyFrameMs.load(std::memory_order_relaxed);
    const std::uint32_t age = std::min(sinceKey, nowMs - m_nLastRefreshMs);
    const std::uint64_t dueAge = std::uint64_t{m_nKeyFrameIntervalMs} + 1;
    const std::uint64_t reached = std::uint64_t{age} + captureIntervalMs;
    if (reached >= dueAge) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(dueAge - reached, vantrel::platform::kWaitInfinite - 1));
}

bool CVideoShare::RestWhileStill(std::uint32_t nowMs, std::uint32_t captureIntervalMs) {
    if (m_pCaptureQuiet == nullptr || m_bKeyDue.load(std::memory_order_relaxed) ||
        m_bCaptureSoon.load(std::memory_order_relaxed) || m_pEncoder->MayCodeUnchanged())
        return false;
    const std::uint32_t refreshMs = MsUntilRefresh(nowMs, captureIntervalMs);
    if (refreshMs == 0) return false;
    CaptureQuietUntil until;
    if (!m_pCaptureQuiet->QuietUntil(until)) return false;
    std::uint32_t limit = std::min(until.maxWaitMs, refreshMs);
    if (limit == 0) return false;
    if (!m_bResting) {
        m_bResting = true;
        m_nRestSinceMs = nowMs;
    }
    // Nothing is sent while the thread rests: the load it would limit the
    // rate for need not be sampled every second meanwhile.
    if (m_bLoadLimit.load(std::memory_order_relaxed) && m_CpuMonitor.IsTimerRunning()) {
        const std::uint32_t rested = nowMs - m_nRestSinceMs;
        if (rested >= kLoadPauseMs)
            m_CpuMonitor.Pause();
        else
            limit = std::min(limit, kLoadPauseMs - rested);
    }
    using Woken = vantrel::platform::HandleEvent::Woken;
    vantrel::platform::HandleEvent& wake = *m_pWakeEvent;
    m_pClock->Wait(limit, [&wake, &until](std::uint32_t ms) {
        return wake.WaitWith(until.handle, ms) != Woken::kTimeout;
    });
    return true;
}

void CVideoShare::OnSourceEvent(std::uint32_t, std::uint32_t) {}

void CVideoShare::OnScreenInfo(const RecorderScreenInfo* info, std::uint32_t value) {
    if (info == nullptr) return;
    CRtLogLine(kRtLogLevelEvent) << "CVideoShare::Screen Info: " << info->nWidth << " "
                                 << info->nHeight << " " << info->nBitsPerPixel << " " << value;
    m_nScreenValue = value;
    {
        std::lock_guard<vantrel::platform::Mutex> lock(m_csScreenInfo);
        std::memcpy(&m_ScreenInfo, info, sizeof m_ScreenInfo);
    }
    assert(m_pEncoder != nullptr);  // the source reports only after a VEShareBegin
    m_RateCeiling.SetPictureSize(info->nWidth, info->nHeight);
    m_bKeyDue.store(true, std::memory_order_relaxed);  // the first frame after Init
    const int frameRate = static_cast<int>(m_nFrameRate.load(std::memory_order_relaxed));
    const int quality = m_nQuality.load(std::memory_order_relaxed);
    if (m_pEncoder->Init(info->nBitsPerPixel, quality, frameRate, info->nWidth, info->nHeight) !=
        0) {
        CRtLogLine(kRtLogLevelEvent) << "CVideoShare::Encode Init failed !";
        return;
    }
    m_RateCeiling.SetKeyFiner(m_pEncoder->KeyQpFiner());
    if (m_pDataSink.load(std::memory_order_relaxed) == nullptr) return;
    SendScreenInfo(*info, quality);
}

void CVideoShare::SendScreenInfo(const RecorderScreenInfo& info, int quality) {
    vantrel::protocol::ScreenInfo message;
    message.marker = 1;
    message.bitsPerPixel = info.nBitsPerPixel;
    message.width = info.nWidth;
    message.height = info.nHeight;
    message.quality = static_cast<std::uint32_t>(quality);
    CRtString bytes;
    if (!vantrel::protocol::BuildScreenInfo(message, bytes)) return;
    m_pDataSink.load(std::memory_order_relaxed)
        ->OnShareInfo(vantrel::protocol::kChannelScreenInfo,
                      static_cast<std::uint32_t>(bytes.size()), bytes.data());
}

void CVideoShare::OnFrame(const RecorderFrame* frame) {
    if (frame == nullptr || frame->pPicture == nullptr || m_pEncoder == nullptr) return;
    unsigned char* outData = nullptr;
    int outLength = 0;
    int outIsKey = 0;
    double changedShare = 1.0;
    const std::uint32_t nowMs = m_pClock->NowMs();
    CRateCeiling::Raise raise;
    if (m_RateCeiling.CeilingBps() != 0) {
        RecorderScreenInfo info;
        {
            std::lock_guard<vantrel::platform::Mutex> lock(m_csScreenInfo);
            info = m_ScreenInfo;
        }
        changedShare = ChangedShare(*frame, info);
        raise = m_RateCeiling.RaiseFor(nowMs, changedShare);
    }
    // No ceiling and none before: the encoder is not called, and codes as without one.
    if (raise != m_LastRaise) {
        m_LastRaise = raise;
        m_pEncoder->SetQpRaise(raise.delta, raise.key, raise.refine);
    }
    // The source's changed rectangles let the encoder convert only those rows.
    if (m_pEncoder->Encode(&outData, &outLength, &outIsKey, frame->pPicture, frame->pChangedRects,
                           frame->nChangedRects) != 0)
        return;
    // A negative count or missing bytes is a codec fault; dropped like an empty
    // encoding.
    if (outLength <= 0 || outData == nullptr) return;
    const auto length = static_cast<std::uint32_t>(outLength);
    if (length > vantrel::protocol::kMaxFrameLength) {
        // The one-byte fragment count cannot describe it; the viewers
        // resynchronise on the key frame that follows.
        CRtLogLine(kRtLogLevelEvent)
            << "CVideoShare::Frame too long, dropped! DataLen = " << outLength;
        m_pEncoder->ForceKeyFrame();
        return;
    }
    if (outIsKey != 0) m_nLastKeyFrameMs.store(m_pClock->NowMs(), std::memory_order_relaxed);
    if (outIsKey != 0 || m_nFrameNum % kLogEveryNthFrame == 0)
        CRtLogLine(kRtLogLevelEvent) << "CVideoShare::Frame DataLen = " << outLength
                                     << " KeyFrame =" << outIsKey << " FrameNum = " << m_nFrameNum;
    if (outIsKey != 0) m_bKeyDue.store(false, std::memory_order_relaxed);
    if (IVideoShareDataSink* dataSink = m_pDataSink.load(std::memory_order_relaxed)) {
        CDataSinkFragments sink(dataSink);
        vantrel::protocol::CutFrame(m_nFrameNum, outIsKey != 0, outData, length, sink);
        m_RateCeiling.OnSent(nowMs, sink.Bytes(), outIsKey != 0, raise, changedShare);
    }
    ++m_nFrameNum;
}

void CVideoShare::OnCpuUsage(std::uint32_t load) {
    // Off, the rate of VEShareBegin stands; so there is nothing to restore either.
    if (!m_bLoadLimit.load(std::memory_order_relaxed)) return;
    if (load >= 20) {
        if (m_nFrameRate.load(std::memory_order_relaxed) == 1) return;
        m_nFrameRate.store(1, std::memory_order_relaxed);
        if (m_pWakeEvent) m_pWakeEvent->Set();
        CRtLogLine(kRtLogLevelEvent)
            << "CVideoShare::Cpu is Busy, we change FrameRate to " << std::uint32_t{1};
        return;
    }
    const std::uint32_t requested = m_nRequestedFrameRate.load(std::memory_order_relaxed);
    if (m_nFrameRate.load(std::memory_order_relaxed) == requested) return;
    m_nFrameRate.store(requested, std::memory_order_relaxed);
    if (m_pWakeEvent) m_pWakeEvent->Set();
    CRtLogLine(kRtLogLevelEvent) << "CVideoShare::Cpu is not Busy, we change FrameRate to "
                                 << requested;
}

int CVideoShare::ShareThreadProc(void* argument) {
    if (argument == nullptr) return 0;
    auto* engine = static_cast<CVideoShare*>(argument);
    CRtLogLine(kRtLogLevelEvent) << "CVideoShare::Share Thread Begin!";
    vantrel::platform::Clock& clock = *engine->m_pClock;
    std::uint32_t last = clock.NowMs();
    while (engine->m_bSharing.load(std::memory_order_relaxed) != 0) {
        // The thread sleeps until the next capture is due; the end of the share
        // and a rate change wake it, so a new rate counts from the last capture.
        const std::uint32_t interval = 1000u / engine->m_nFrameRate.load(std::memory_order_relaxed);
        const std::uint32_t elapsed = clock.NowMs() - last;
        // A recovery asked for is captured at once, but at most one capture
        // in an interval comes early: a flood of requests does not raise the
        // frame rate beyond twice.
        const bool soon =
            engine->m_bCaptureSoon.load(std::memory_order_relaxed) && !engine->m_bCapturedEarly;
        if (elapsed < interval && !soon) {
            clock.WaitOn(*engine->m_pWakeEvent, interval - elapsed);
            continue;
        }
        // A still screen: nothing to capture until the source's promise ends,
        // a deadline comes or the thread is woken; then it looks again.
        if (!soon && elapsed >= interval && engine->RestWhileStill(clock.NowMs(), interval))
            continue;
        engine->m_bResting = false;
        if (engine->m_bLoadLimit.load(std::memory_order_relaxed) && engine->m_CpuMonitor.IsPaused())
            engine->m_CpuMonitor.Resume();
        engine->m_bCapturedEarly = elapsed < interval;
        engine->m_bCaptureSoon.store(false, std::memory_order_relaxed);
        last += elapsed;
        engine->RefreshWhenDue(last, interval);
        if (engine->m_fnReadReceiverBitrate)
            engine->m_RateCeiling.SetReceiverBps(engine->m_fnReadReceiverBitrate());
        // Under a ceiling whose window is full the capture waits for the next
        // turn: the frame rate falls until the window has room.
        if (!engine->m_RateCeiling.MayCapture(last,
                                              engine->m_bKeyDue.load(std::memory_order_relaxed)))
            continue;
        if (engine->m_pVideoSource != nullptr) engine->m_pVideoSource->CaptureFrame();
    }
    CRtLogLine(kRtLogLevelEvent) << "CVideoShare::Share Thread Terminated!";
    return 0;
}
