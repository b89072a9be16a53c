#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "contracts/IRecorderVideoSource.h"
#include "contracts/capture_quiet.h"

// A hand-written stand-in for the capture source, which a test builds and
// hands to the sharing engine in place of IRecorderVideoSource::Create(). It
// records every call and does what it is scripted to do; a test drives the
// engine's sink with DeliverScreenInfo and DeliverFrame as the capture thread
// would.
namespace vantrel::testing {

class FakeVideoSource final : public IRecorderVideoSource, public ICaptureQuiet {
public:
    FakeVideoSource() = default;
    // Back to the defaults below; records cleared.
    void Reset();
    // A destroy function for the engine's collaborators: counts destroyCalls.
    std::function<void()> Destroyer() {
        return [this] { ++destroyCalls; };
    }

    // --- Script (set before the engine calls in) ---
    int initializeResult = 0;
    int beginRecordResult = 1;
    int isInShareResult = 0;
    // Run by CaptureFrame on the calling thread (the share thread) with the sink
    // given to Initialize.
    std::function<void(FakeVideoSource& source)> captureHook;
    // QuietUntil's answer (may change at any time): promise or not, with
    // this handle and time.
    std::atomic<bool> quiet{false};
    std::atomic<vantrel::platform::WaitHandle> quietHandle{vantrel::platform::kNoWaitHandle};
    std::atomic<std::uint32_t> quietMaxWaitMs{vantrel::platform::kWaitInfinite};

    // --- Record ---
    std::atomic<int> destroyCalls{0};  // through Destroyer()
    std::atomic<int> captureCalls{0};
    std::atomic<int> quietCalls{0};  // QuietUntil
    // ClearProcesses calls (not in Calls(), so that call sequences read as before).
    std::atomic<int> clearProcessesCalls{0};
    // Every call but CaptureFrame, in order: "Initialize(24)", "SetShareFlag(1)",
    // "BeginRecord()", "EndRecord()", "AddProcess(7)", "SetShareValue(7)",
    // "IsInShare(7)".
    std::vector<std::string> Calls() const;
    void ClearCalls();
    IRecorderVideoSink* Sink() const;
    // steady-clock times of the CaptureFrame calls.
    std::vector<std::chrono::steady_clock::time_point> CaptureTimes() const;
    // Waits until CaptureFrame has been called `count` times in all.
    bool WaitForCaptures(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // --- Drive the sink (on the calling thread, as the capture thread) ---
    void DeliverScreenInfo(std::uint16_t width, std::uint16_t height, std::uint16_t bitsPerPixel,
                           std::uint32_t value);
    void DeliverFrame(const unsigned char* picture);
    // With the frame's changed rectangles (null: not known).
    void DeliverFrame(const unsigned char* picture, const RecorderRect* changed,
                      std::uint32_t changedCount);

    int Initialize(IRecorderVideoSink* sink, int bitsPerPixel) override;
    int BeginRecord() override;
    int Reserved() override { return 0; }
    void EndRecord() override;
    int CaptureFrame() override;
    int IsInShare(std::uint32_t window) override;
    void AddProcess(std::uint32_t processId) override;
    int SetShareValue(std::uint32_t value) override;
    void SetShareFlag(int flag) override;
    void ClearProcesses() override { ++clearProcessesCalls; }
    bool QuietUntil(CaptureQuietUntil& until) override;

private:
    void Record(std::string call);

    mutable std::mutex m_mutex;
    std::condition_variable m_captured;
    std::vector<std::string> m_calls;                                   // Guarded by m_mutex.
    std::vector<std::chrono::steady_clock::time_point> m_captureTimes;  // Guarded by m_mutex.
    std::atomic<IRecorderVideoSink*> m_pSink{nullptr};
    std::uint32_t m_nShareValue = 0;  // Guarded by m_mutex.
};

}  // namespace vantrel::testing
