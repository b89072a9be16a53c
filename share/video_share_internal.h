#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "contracts/IRecorderVideoSource.h"
#include "contracts/capture_quiet.h"
#include "contracts/video_codec.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/handle_event.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "share/IVideoEngineShare.h"
#include "share/cpu_usage_monitor_internal.h"
#include "share/rate_ceiling_internal.h"
#include "share/share_settings.h"

// The host settings an engine reads when it is made and at every VEShareBegin
// that gets past its refusals (share_settings.h).
struct ShareSettings {
    bool loadLimit = vantrel::share::kDefaultLoadLimit;
    std::uint32_t keyFrameIntervalMs = vantrel::share::kDefaultKeyFrameIntervalMs;
    std::uint32_t maxBitrateKbps = vantrel::share::kDefaultMaxBitrateKbps;  // 0: none
};

// Everything a sharing engine works with, handed to its constructor.
// IVideoEngineShare::Instance passes the library's own (LibraryShareCollaborators,
// library/library.h); tests pass fakes. The engine owns the encoder; the
// destroy function is called once, by the engine's destructor, for a source
// that is not null.
struct ShareCollaborators {
    // The encoder, owned by the engine from here on and destroyed after the
    // capture source. Null: every VEShareBegin is refused and nothing is encoded.
    std::unique_ptr<IVideoEncoder> pEncoder;
    // The capture source. Null: every VEShareBegin is refused. Destroyed after
    // the recording has ended.
    IRecorderVideoSource* pVideoSource = nullptr;
    std::function<void()> destroyVideoSource;
    // What the capture source promises about a still screen, asked by the
    // share thread when a capture is due and the encoder has nothing to code
    // for an unchanged picture (IVideoEncoder::MayCodeUnchanged): while the
    // promise holds, the thread waits for its handle, its time, its own
    // deadlines and wake-ups instead of capturing. Not owned; lives as long
    // as pVideoSource (usually the same object). Null: every due capture is
    // made.
    ICaptureQuiet* pCaptureQuiet = nullptr;
    // Finds which process owns a window for VEShareIsWindowShared, on the
    // caller's thread: writes it and returns true, or returns false and leaves
    // it untouched (the engine then counts the window as owned by 0xFFFFFFFF).
    // Empty: no window has a known owner.
    std::function<bool(std::uintptr_t window, std::uint32_t* processId)> queryWindowOwner;
    // Readings and timer of the engine's load monitor.
    CpuUsageMonitorPlatform loadMonitor;
    // The share thread's time and waits. Not owned; outlives the engine.
    // Null counts as the system clock.
    vantrel::platform::Clock* pClock = &vantrel::platform::SystemClock();
    // Reads the host settings; called on the thread of the constructor and of
    // VEShareBegin. Empty: the defaults.
    std::function<ShareSettings()> readSettings;
    // The receivers' ceiling in bits a second (0: none), read by the share
    // thread before every capture. Empty: none.
    std::function<std::uint32_t()> readReceiverBitrate;
};

// The sharing engine, the one implementation of IVideoEngineShare.
//
// Threads:
//  - the caller's thread: every IVideoEngineShare operation, Instance, Release,
//    one at a time, except VEShareRequestIFrame, which may come from any
//    thread at any time, also during VEShareBegin and VEShareEnd;
//  - the share thread (ShareThreadProc), paced by the collaborators' clock,
//    from a successful VEShareBegin to VEShareEnd, which joins it before the
//    capture source is told EndRecord;
//  - the capture source's thread: OnScreenInfo and OnFrame, one at a time;
//  - the load monitor's timer thread: OnCpuUsage.
// The load monitor is the caller's thread's, except during a share with the
// load rule, when the share thread pauses and resumes it (VEShareBegin
// touches it only without the load rule, VEShareEnd after the join).
// The engine has no lock over its state: start and stop are ordered by the
// stop event and the join. m_bSharing, the frame rates, the data sink, the
// quality and the load rule's flag are single values read across threads
// (relaxed atomics). The only lock is
// m_csScreenInfo, so that a key-frame request sends one whole description.
class CVideoShare final : public IVideoEngineShare,
                          public IRecorderVideoSink,
                          public ICpuUsageSink {
public:
    // Starts the load monitor's timer.
    explicit CVideoShare(ShareCollaborators collaborators);
    ~CVideoShare();
    CVideoShare(const CVideoShare&) = delete;
    CVideoShare& operator=(const CVideoShare&) = delete;

    // IVideoEngineShare
    std::int32_t VEShareReserved(std::uint32_t value) override;
    int VEShareBegin(int mode, IVideoShareDataSink* dataSink, int quality,
                     std::uint32_t frameRate) override;
    void VEShareEnd() override;
    void VEShareAddProcess(std::uint32_t processId) override;
    void VEShareSetValue(std::uint32_t value) override;
    int VEShareIsInShare(std::uint32_t value) override;
    int VEShareIsWindowShared(std::uintptr_t hwnd) override;
    void VEShareRequestIFrame() override;

    // IRecorderVideoSink (the capture source's thread)
    void OnSourceEvent(std::uint32_t a, std::uint32_t b) override;
    void OnScreenInfo(const RecorderScreenInfo* info, std::uint32_t value) override;
    void OnFrame(const RecorderFrame* frame) override;

    // ICpuUsageSink (the monitor's timer thread)
    void OnCpuUsage(std::uint32_t load) override;

    // Body of the share thread; `engine` is the CVideoShare. Returns 0.
    static int ShareThreadProc(void* engine);

    // For tests: the engine's monitor and current rate.
    CCpuUsageMonitor& GetCpuMonitor() { return m_CpuMonitor; }
    std::uint32_t GetFrameRate() const { return m_nFrameRate.load(std::memory_order_relaxed); }
    // For tests and benchmarks: the bitrate ceiling's controller.
    CRateCeiling& GetRateCeiling() { return m_RateCeiling; }

    // share_recovery.h's functions; any thread. false: refused, and counted.
    bool RequestRecovery(VideoFrameName lastGood);
    bool ConfirmReference(VideoFrameName frame);
    std::uint32_t RefusedRecoveryFeedback() const {
        return m_nRefusedFeedback.load(std::memory_order_relaxed);
    }

private:
    // Empties m_ProcessIds and the capture source's list.
    void ClearProcesses();
    void SendScreenInfo(const RecorderScreenInfo& info, int quality);
    void ApplySettings();
    // The screen description to the data sink and a key frame from the
    // encoder: what a key-frame request and the periodic refresh give. Any thread.
    void RefreshReceivers();
    // Share thread, before a capture at `nowMs`: the periodic refresh when
    // the last key frame will be older than the interval by the capture after.
    void RefreshWhenDue(std::uint32_t nowMs, std::uint32_t captureIntervalMs);
    // Share thread: how long from `nowMs` until RefreshWhenDue refreshes
    // (0: now; kWaitInfinite: never).
    std::uint32_t MsUntilRefresh(std::uint32_t nowMs, std::uint32_t captureIntervalMs) const;
    // Share thread, when a capture is due at `nowMs`: when nothing can have
    // changed and nothing is due, waits until the source's promise ends or a
    // wake-up comes, and returns true (the caller then looks again); false:
    // capture now.
    bool RestWhileStill(std::uint32_t nowMs, std::uint32_t captureIntervalMs);

    // Owned; Init and Encode on the capture thread (and VEShareBegin's),
    // ForceKeyFrame on any thread.
    const std::unique_ptr<IVideoEncoder> m_pEncoder;
    IRecorderVideoSource* m_pVideoSource;
    ICaptureQuiet* const m_pCaptureQuiet;  // null: captures are never skipped
    std::function<void()> m_fnDestroyVideoSource;
    std::function<bool(std::uintptr_t, std::uint32_t*)> m_fnQueryWindowOwner;
    vantrel::platform::Clock* const m_pClock;  // never null
    std::function<ShareSettings()> m_fnReadSettings;
    // The load rule is on: written by the constructor and VEShareBegin, read by
    // OnCpuUsage on the timer thread; stands before the monitor for that reason.
    std::atomic<bool> m_bLoadLimit;
    // Not owned; kept until Release. Written by VEShareBegin; read on the
    // capture thread and by VEShareRequestIFrame on any thread.
    std::atomic<IVideoShareDataSink*> m_pDataSink;
    std::unique_ptr<vantrel::platform::Thread> m_pShareThread;
    std::atomic<std::int32_t> m_bSharing;
    std::uint32_t m_nScreenValue;     // capture thread only
    RecorderScreenInfo m_ScreenInfo;  // Guarded by m_csScreenInfo.
    int m_nShareMode;
    // Written by VEShareBegin; read on the capture thread and by
    // VEShareRequestIFrame on any thread.
    std::atomic<int> m_nQuality;
    // Auto reset; wakes the share thread for the end of the share, a rate
    // change, a recovery or a key-frame request, also while it waits for the
    // capture source's handle. Lives as long as the engine, because OnCpuUsage
    // sets it on the timer thread at any time; stands before the monitor for
    // that reason. Null when it could not be made: VEShareBegin then refuses.
    const std::unique_ptr<vantrel::platform::HandleEvent> m_pWakeEvent;
    // The two rates stand before the monitor, whose constructor starts the
    // timer thread that reads them: so they are initialised before that thread
    // exists.
    std::atomic<std::uint32_t> m_nFrameRate;
    // Written by VEShareBegin, read by OnCpuUsage on the timer thread.
    std::atomic<std::uint32_t> m_nRequestedFrameRate;
    CCpuUsageMonitor m_CpuMonitor;
    std::uint32_t m_nFrameNum;  // capture thread, and VEShareBegin before capture starts
    std::atomic<std::uint32_t> m_nRefusedFeedback{0};  // recovery feedback refused
    // A recovery was taken: the share thread captures without waiting for
    // the interval. Set on any thread, cleared by the share thread.
    std::atomic<bool> m_bCaptureSoon{false};
    // The last capture came before its interval (share thread only).
    bool m_bCapturedEarly = false;
    // Share thread only: it has rested since its last capture, from this
    // time on (m_pClock's). With the load rule, a rest of kLoadPauseMs pauses
    // the load monitor until the next capture.
    bool m_bResting = false;
    std::uint32_t m_nRestSinceMs = 0;
    // The periodic refresh's interval (0: off): written by VEShareBegin before
    // the share thread starts, read by it.
    std::uint32_t m_nKeyFrameIntervalMs = 0;
    // The host's ceiling in kbit/s (0: none), likewise.
    std::uint32_t m_nMaxBitrateKbps = 0;
    // When the last key frame was coded (m_pClock's time): written on the
    // capture thread and by VEShareBegin, read by the share thread.
    std::atomic<std::uint32_t> m_nLastKeyFrameMs{0};
    std::uint32_t m_nLastRefreshMs = 0;  // share thread only
    std::function<std::uint32_t()> m_fnReadReceiverBitrate;
    // The bitrate ceiling; its own lock. Whether a key frame is due (asked for
    // or the first of the share), set on any thread, cleared by the capture
    // thread when one is coded; the raise last handed to the encoder
    // (capture thread only), so that none is handed while there is no ceiling.
    CRateCeiling m_RateCeiling;
    std::atomic<bool> m_bKeyDue{false};
    CRateCeiling::Raise m_LastRaise;
    // The processes of share mode 1: the one list. VEShareIsWindowShared answers
    // from it; VEShareAddProcess passes each addition to the capture source,
    // and VEShareBegin and VEShareEnd empty both lists, so the source's
    // IsInShare (VEShareIsInShare) counts the same processes. Caller's thread only.
    std::vector<std::uint32_t> m_ProcessIds;
    vantrel::platform::Mutex m_csScreenInfo;
};
