#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/quimbro/capture_backend_internal.h"
#include "contracts/IRecorderVideoSource.h"
#include "platform/mutex.h"

namespace vantrel::quimbro {

// Off: X11 sources initialised afterwards keep to plain GetImage requests even
// where MIT-SHM works. For the tests and benchmarks of both paths.
void SetX11SharedMemoryAllowed(bool allowed);
#if defined(_WIN32)
// Off: Windows screen sources initialised afterwards take GDI even where DXGI
// desktop duplication works.
void SetWindowsDxgiAllowed(bool allowed);
#else
// Off: X11 screen sources initialised afterwards take the whole picture at
// every grab, as without XDamage. For the tests and benchmarks of both paths.
void SetX11DamageAllowed(bool allowed);
#endif

// Makes the backend at Initialize; null with `error` set when it cannot.
using BackendFactory = std::function<std::unique_ptr<ICaptureBackend>(std::string& error)>;

// The capture source. IRecorderVideoSource::Create hands out one process-wide
// instance using the selection of quimbro.h; tests build their own with a
// factory of their choice.
//
// Threads: CaptureFrame, Initialize, BeginRecord and EndRecord may come from
// any threads; each takes the capture lock, so EndRecord waits for a capture in
// progress and no sink call follows its return. The sink's callbacks run under
// that lock on the thread that called CaptureFrame; the lock is re-entrant, so
// a callback may call the source (EndRecord from OnFrame, for instance), and a
// capture whose callback ended or re-initialised the recording delivers
// nothing further. IsInShare, AddProcess, SetShareValue and SetShareFlag take
// only the state lock and never wait for a capture.
class CRecorderVideoSource final : public IRecorderVideoSource {
public:
    // Null `factory`: the backend chosen with quimbro.h at each Initialize.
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

    // The backend the current choice of quimbro.h (or the factory) makes;
    // null with `error` set when it cannot.
    std::unique_ptr<ICaptureBackend> MakeBackend(std::string& error);

private:
    // Tells the backend what the share shows, when that changed.
    void PassShareChoice();
    // Points `picture` at the grabbed image at 32 bits per pixel (24-bit
    // pictures are converted band by band during the grab).
    bool Convert(const CapturedImage& image, const std::uint8_t*& picture, std::uint32_t& length);

    const BackendFactory m_Factory;

    platform::ReentrantLock m_csCapture;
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
    std::vector<std::uint8_t> m_Picture;  // Guarded by m_csCapture; converted picture.
    // Guarded by m_csCapture: m_Picture holds the 24-bit conversion of the
    // backend's last grab (so an unchanged grab needs no conversion).
    bool m_bConverted = false;
    // Guarded by m_csCapture. For 24-bit pictures: the rows of the last grab at
    // 32 bits (4 * width bytes each), so that a grab converts only the rows
    // that differ from it and can tell the sink which rows those were; valid
    // with m_bConverted.
    std::vector<std::uint8_t> m_Grabbed;
    std::vector<RecorderRect> m_Changed;  // Guarded by m_csCapture; the last frame's.
    // Guarded by m_csCapture: the sink got the backend's last grab, so a grab
    // that repeats it is reported as unchanged.
    bool m_bDelivered = false;
    // Guarded by m_csCapture; the m_nShareVersion the backend was told.
    std::uint32_t m_nAppliedShareVersion = 0;

    std::mutex m_csState;
    // Replaced only while holding both locks, so either one suffices to read it.
    std::shared_ptr<ICaptureBackend> m_pBackend;
    std::vector<std::uint32_t> m_ProcessIds;  // Guarded by m_csState.
    std::uint32_t m_nShareValue = 0;          // Guarded by m_csState.
    int m_nShareFlag = 0;                     // Guarded by m_csState.
    // Guarded by m_csState; counts changes of m_ProcessIds and m_nShareFlag.
    std::uint32_t m_nShareVersion = 1;
};

}  // namespace vantrel::quimbro
