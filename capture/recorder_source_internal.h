#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_backend_internal.h"
#include "contracts/IRecorderVideoSource.h"

namespace vantrel::quimbro {

// Makes the backend at Initialize; null with `error` set when it cannot.
using BackendFactory = std::function<std::unique_ptr<ICaptureBackend>(std::string& error)>;

// The capture source: the recording's state machine over one backend, made
// anew at each Initialize. MakeCaptureSource (backend_factory_internal.h) gives
// one over the host's choice of quimbro.h; tests build their own with a factory
// of their choice.
//
// Threads: CaptureFrame, Initialize, BeginRecord and EndRecord may come from
// any threads. Each takes the capture lock, which is held while a capture grabs
// and converts but not while it calls the sink (or the frame observer): the
// capture marks the sink call as its thread's delivery instead. These four
// wait for a delivery of another thread to end, so EndRecord waits for a
// capture in progress and no sink call follows its return, and the picture a
// sink reads is not overwritten during the call. A callback may call the source
// (EndRecord from OnFrame, for instance): its own thread's delivery does not
// make it wait, and a capture whose callback ended or re-initialised the
// recording delivers nothing further. A callback must not wait for another
// thread that is calling one of these four. IsInShare, AddProcess,
// SetShareValue and SetShareFlag take only the state lock and never wait for a
// capture.
//
// ICaptureQuiet: QuietUntil takes the capture lock as a capture does, and
// promises only while recording, after a picture was delivered, with the
// share's choice unchanged and the backend promising (ICaptureBackend).
class CRecorderVideoSource final : public IRecorderVideoSource, public ICaptureQuiet {
public:
    // Null `factory`: the backend chosen with quimbro.h at each Initialize,
    // with the default CaptureOptions.
    explicit CRecorderVideoSource(BackendFactory factory = nullptr);
    ~CRecorderVideoSource();
    CRecorderVideoSource(const CRecorderVideoSource&) = delete;
    CRecorderVideoSource& operator=(const CRecorderVideoSource&) = delete;

    int Initialize(IRecorderVideoSink* sink, int bitsPerPixel) override;
    int BeginRecord() override;
    int Reserved() override;
    void EndRecord() override;
    int CaptureFrame() override;
    int IsInShare(std::uint32_t window) override;
    void AddProcess(std::uint32_t processId) override;
    void ClearProcesses() override;
    int SetShareValue(std::uint32_t value) override;
    void SetShareFlag(int flag) override;
    bool QuietUntil(CaptureQuietUntil& until) override;

private:
    // With `lock` held on m_csCapture: waits until no other thread delivers.
    void WaitForOtherDelivery(std::unique_lock<std::mutex>& lock);
    // Runs `call` (a sink or observer call) as this thread's delivery, with
    // m_csCapture released for its duration; `lock` is held again afterwards.
    template <typename Call>
    void Deliver(std::unique_lock<std::mutex>& lock, const Call& call);
    // Tells the backend what the share shows, when that changed.
    void PassShareChoice();

    const BackendFactory m_Factory;

    // Guards the recording's state, the pictures and the use of m_pBackend's
    // grabs.
    std::mutex m_csCapture;
    // Signalled whenever m_nDeliveries drops to 0.
    std::condition_variable m_cvDelivered;
    // Guarded by m_csCapture: sink calls in progress (more than one where a
    // callback captured again) and the thread making them.
    int m_nDeliveries = 0;
    std::thread::id m_DeliveryThread;
    IRecorderVideoSink* m_pSink = nullptr;  // Guarded by m_csCapture.
    int m_nBitsPerPixel = 24;               // Guarded by m_csCapture.
    bool m_bRecording = false;              // Guarded by m_csCapture.
    bool m_bInfoSent = false;               // Guarded by m_csCapture.
    bool m_bFailing = false;                // Guarded by m_csCapture; logs a failure once.
    RecorderScreenInfo m_Info{};            // Guarded by m_csCapture; the last one sent.
    std::uint32_t m_nSequence = 0;          // Guarded by m_csCapture.
    // Guarded by m_csCapture; changes whenever the recording is started, ended
    // or initialised, so a capture sees when a callback did one of these.
    std::uint32_t m_nGeneration = 0;
    // Guarded by m_csCapture, and left alone by other threads during a
    // delivery: the converted picture.
    std::vector<std::uint8_t> m_Picture;
    // Guarded by m_csCapture: m_Picture holds the 24-bit conversion of the
    // backend's last grab (so an unchanged grab needs no conversion).
    bool m_bConverted = false;
    // Guarded by m_csCapture. For 24-bit pictures: the rows of the last grab at
    // 32 bits (4 * width bytes each), so that a grab converts only the rows
    // that differ from it and can tell the sink which rows those were; valid
    // with m_bConverted.
    std::vector<std::uint8_t> m_Grabbed;
    // Guarded by m_csCapture, and left alone by other threads during a
    // delivery: the last frame's changed rectangles.
    std::vector<RecorderRect> m_Changed;
    // Guarded by m_csCapture: the sink got the backend's last grab, so a grab
    // that repeats it is reported as unchanged.
    bool m_bDelivered = false;
    // Guarded by m_csCapture; the m_nShareVersion the backend was told.
    std::uint32_t m_nAppliedShareVersion = 0;

    std::mutex m_csState;
    // Replaced only while holding both locks with no delivery in progress, so
    // either lock suffices to read it.
    std::shared_ptr<ICaptureBackend> m_pBackend;
    std::vector<std::uint32_t> m_ProcessIds;  // Guarded by m_csState.
    std::uint32_t m_nShareValue = 0;          // Guarded by m_csState.
    int m_nShareFlag = 0;                     // Guarded by m_csState.
    // Guarded by m_csState; counts changes of m_ProcessIds and m_nShareFlag.
    std::uint32_t m_nShareVersion = 1;
};

}  // namespace vantrel::quimbro
