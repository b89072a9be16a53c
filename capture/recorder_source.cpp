/*
 * Runs a screen recording as a state machine: a backend grabs a picture, it is converted to 24 or
 * 32 bits, and the frame observer and then the sink receive it. Initialize makes the backend,
 * BeginRecord arms the recording, CaptureFrame does one picture per call, and EndRecord stops it.
 * The capture lock guards this path but is released during callbacks, when a delivery count and
 * thread id keep other threads out instead. A generation number tells a capture that its callback
 * ended or restarted the recording. The share's processes, flag and value sit under a separate
 * state lock, with a version number that makes the next capture pass changes on.
 */
#include <algorithm>
#include <cassert>
#include <chrono>
#include <new>

#include "capture/backend_factory_internal.h"
#include "capture/bgrx_converter_internal.h"
#include "capture/capture_selection_internal.h"
#include "capture/recorder_source_internal.h"
#include "contracts/picture_format.h"
#include "runtime/log_line_internal.h"

namespace vantrel::quimbro {
namespace {

// `detail` is appended with no separator, so `text` must end with its own, as in "Initialize()
// Failed: ".
void Log(const char* text, const char* detail = nullptr) {
    CRtLogLine line(kRtLogLevelEvent);
    line << "CRecorderVideoSource::" << text;
    if (detail != nullptr) line << detail;
}

// The steady clock never runs backwards, so frame times can be subtracted from each other, but
// they are not wall-clock times.
std::uint64_t NowUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

CRecorderVideoSource::CRecorderVideoSource(BackendFactory factory)
    : m_Factory(factory ? std::move(factory) : [](std::string& error) {
          return MakeChosenBackend(CaptureOptions{}, error);
      }) {}

CRecorderVideoSource::~CRecorderVideoSource() = default;

void CRecorderVideoSource::WaitForOtherDelivery(std::unique_lock<std::mutex>& lock) {
    const std::thread::id self = std::this_thread::get_id();
    // The second condition lets a callback re-enter the source: its own delivery cannot end before
    // it returns, so waiting for it would deadlock.
    m_cvDelivered.wait(lock, [&] { return m_nDeliveries == 0 || m_DeliveryThread == self; });
}

template <typename Call>
void CRecorderVideoSource::Deliver(std::unique_lock<std::mutex>& lock, const Call& call) {
    assert(lock.owns_lock());
    assert(m_nDeliveries == 0 || m_DeliveryThread == std::this_thread::get_id());
    m_DeliveryThread = std::this_thread::get_id();
    ++m_nDeliveries;
    // Ends the delivery also when `call` throws.
    struct Ending {
        CRecorderVideoSource& source;
        std::unique_lock<std::mutex>& lock;
        ~Ending() {
            // The lock is retaken before the count drops, so no other thread can slip in between
            // the end of the call and the caller's next step. A nested delivery takes the count
            // from 2 to 1, which keeps the thread id and wakes nobody.
            lock.lock();
            if (--source.m_nDeliveries == 0) {
                source.m_DeliveryThread = std::thread::id();
                source.m_cvDelivered.notify_all();
            }
        }
    } ending{*this, lock};
    lock.unlock();
    call();
}

int CRecorderVideoSource::Initialize(IRecorderVideoSink* sink, int bitsPerPixel) {
    if (sink == nullptr || !IsSupportedDepth(bitsPerPixel)) {
        Log("Initialize() Failed: needs a sink and 24 or 32 bits per pixel");
        return 1;
    }
    // Refused arguments return above, so they leave an earlier recording as it was. From here on
    // the old recording is over, even if no backend can be made.
    std::unique_lock capture(m_csCapture);
    WaitForOtherDelivery(capture);
    m_bRecording = false;
    ++m_nGeneration;
    m_pSink = nullptr;
    m_Picture.clear();
    m_bConverted = false;
    m_bDelivered = false;
    // m_nShareVersion starts at 1, so 0 differs from it and the first capture passes the choice
    // on.
    m_nAppliedShareVersion = 0;  // the new backend learns the share's choice
    std::string error;
    std::shared_ptr<ICaptureBackend> backend;
    try {
        backend = m_Factory(error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    }
    {
        std::lock_guard state(m_csState);
        // Also stores null after a failure, which drops the old backend. An IsInShare still using
        // that one holds its own reference.
        m_pBackend = backend;
    }
    if (!backend) {
        Log("Initialize() Failed: ", error.c_str());
        return 2;
    }
    m_pSink = sink;
    m_nBitsPerPixel = bitsPerPixel;
    m_bInfoSent = false;
    return 0;
}

// Returns 1 on success and 0 on failure, the reverse of Initialize. The backend is kept, so
// m_nAppliedShareVersion stays too.
int CRecorderVideoSource::BeginRecord() {
    std::unique_lock capture(m_csCapture);
    WaitForOtherDelivery(capture);
    if (m_pSink == nullptr || !m_pBackend) {
        Log("BeginRecord() Failed: not initialised");
        return 0;
    }
    m_bRecording = true;
    m_bInfoSent = false;
    m_bFailing = false;
    m_bConverted = false;
    m_bDelivered = false;
    m_nSequence = 0;
    ++m_nGeneration;
    return 1;
}

int CRecorderVideoSource::Reserved() {
    return 0;
}

void CRecorderVideoSource::EndRecord() {
    std::unique_lock capture(m_csCapture);
    WaitForOtherDelivery(capture);
    m_bRecording = false;
    ++m_nGeneration;
}

void CRecorderVideoSource::PassShareChoice() {
    ApplicationShare share;
    {
        std::lock_guard state(m_csState);
        if (m_nShareVersion == m_nAppliedShareVersion) return;
        m_nAppliedShareVersion = m_nShareVersion;
        share.wholeDesktop = m_nShareFlag == 1;
        share.processes = m_ProcessIds;
    }
    // Called without the state lock, so AddProcess and the like never wait for the backend. A
    // change made after the copy has a newer version and goes out with the next capture.
    m_pBackend->SetApplicationShare(share);
}

// Returns 0 when delivered or cut short by a callback, 1 when not recording, 2 on failure and 3
// when the backend has no picture for now.
int CRecorderVideoSource::CaptureFrame() {
    std::unique_lock capture(m_csCapture);
    WaitForOtherDelivery(capture);
    if (!m_bRecording) return 1;
    assert(m_pSink != nullptr && m_pBackend);
    IRecorderVideoSink* const sink = m_pSink;
    const std::uint32_t generation = m_nGeneration;
    PassShareChoice();

    CapturedImage image;
    const std::uint8_t* picture = nullptr;
    std::uint32_t length = 0;
    bool grabbed = false;
    bool compared = false;  // m_Changed holds the rows that differ from the last grab
    if (m_nBitsPerPixel == 24) {
        // Converted band by band while the backend takes the rest.
        CRgb24Bands converter(m_Picture, m_Grabbed, m_bConverted);
        // Stays false if the grab throws, so half-written rows are not taken as the base of the
        // next comparison.
        m_bConverted = false;
        grabbed = m_pBackend->GrabInBands(m_nSequence, image, converter) &&
                  converter.Finish(image, picture, length, m_Changed, compared);
        // Rows of a failed grab may be half taken, and were not delivered.
        m_bConverted = grabbed;
    } else {
        grabbed =
            m_pBackend->Grab(m_nSequence, image) && ToPicture32(image, m_Picture, picture, length);
    }
    const std::uint64_t when = NowUs();
    // Not a failure: nothing is logged, no sequence number is used and m_bFailing keeps its value.
    if (!grabbed && image.absent) {
        m_bDelivered = false;
        return 3;
    }
    // The screen info holds sides in 16 bits, where 65536 would become 0.
    if (!grabbed || image.width > 0xFFFF || image.height > 0xFFFF) {
        if (!m_bFailing) {
            const std::string reason = grabbed ? std::string() : m_pBackend->FailureReason();
            if (reason.empty())
                Log("CaptureFrame() Failed!");
            else
                Log("CaptureFrame() Failed: ", reason.c_str());
        }
        m_bFailing = true;
        m_bDelivered = false;
        return 2;
    }
    m_bFailing = false;

    RecorderScreenInfo info{};
    info.nWidth = static_cast<std::uint16_t>(image.width);
    info.nHeight = static_cast<std::uint16_t>(image.height);
    info.nBitsPerPixel = static_cast<std::uint16_t>(m_nBitsPerPixel);
    if (!m_bInfoSent || info.nWidth != m_Info.nWidth || info.nHeight != m_Info.nHeight ||
        info.nBitsPerPixel != m_Info.nBitsPerPixel) {
        std::uint32_t value = 0;
        {
            std::lock_guard state(m_csState);
            value = m_nShareValue;
        }
        // Recorded before the call, so a capture made from inside OnScreenInfo does not send the
        // same info again.
        m_Info = info;
        m_bInfoSent = true;
        m_bDelivered = false;
        Deliver(capture, [&] { sink->OnScreenInfo(&info, value); });
        if (generation != m_nGeneration) return 0;
    }

    RecorderFrame frame{picture, length, m_nSequence++, when};
    // The backend repeats the picture this sink got last: nothing changed.
    static constexpr RecorderRect kNoRects[1] = {};
    // A null pChangedRects means the changes are not known; a non-null one with a count of 0 means
    // nothing changed. kNoRects supplies that pointer, since data() of an empty vector may be
    // null.
    if (m_bDelivered) {
        if (image.unchanged) {
            frame.pChangedRects = kNoRects;
        } else if (image.changed != nullptr) {
            frame.pChangedRects = image.changedCount > 0 ? image.changed : kNoRects;
            frame.nChangedRects = image.changedCount;
        } else if (compared) {
            frame.pChangedRects = m_Changed.empty() ? kNoRects : m_Changed.data();
            frame.nChangedRects = static_cast<std::uint32_t>(m_Changed.size());
        }
    }
    // Cleared first, so a callback that throws or ends the recording leaves the next frame's
    // changes reported as not known.
    m_bDelivered = false;
    Deliver(capture, [&] { ObserveFrame(info, frame); });
    if (generation != m_nGeneration) return 0;
    Deliver(capture, [&] { sink->OnFrame(&frame); });
    m_bDelivered = generation == m_nGeneration;
    return 0;
}

bool CRecorderVideoSource::QuietUntil(CaptureQuietUntil& until) {
    std::unique_lock capture(m_csCapture);
    WaitForOtherDelivery(capture);
    if (!m_bRecording || !m_bDelivered) return false;
    {
        std::lock_guard state(m_csState);
        // The backend has not been told the new choice yet, so its promise would be about the old
        // one.
        if (m_nShareVersion != m_nAppliedShareVersion) return false;
    }
    return m_pBackend->QuietUntil(until);
}

int CRecorderVideoSource::IsInShare(std::uint32_t window) {
    std::shared_ptr<ICaptureBackend> backend;
    {
        std::lock_guard state(m_csState);
        if (m_nShareFlag == 1) return 1;
        backend = m_pBackend;
    }
    if (!backend) return 0;
    // Asked outside the state lock, so this can run while another thread grabs from the same
    // backend.
    const std::optional<std::uint32_t> owner = backend->WindowOwner(window);
    if (!owner) return 0;
    std::lock_guard state(m_csState);
    return std::find(m_ProcessIds.begin(), m_ProcessIds.end(), *owner) != m_ProcessIds.end() ? 1
                                                                                             : 0;
}

void CRecorderVideoSource::AddProcess(std::uint32_t processId) {
    std::lock_guard state(m_csState);
    // A duplicate leaves the version alone, so the backend is not told again.
    if (std::find(m_ProcessIds.begin(), m_ProcessIds.end(), processId) == m_ProcessIds.end()) {
        m_ProcessIds.push_back(processId);
        ++m_nShareVersion;
    }
}

void CRecorderVideoSource::ClearProcesses() {
    std::lock_guard state(m_csState);
    if (m_ProcessIds.empty()) return;
    m_ProcessIds.clear();
    ++m_nShareVersion;
}

// Not counted in the version: the value goes out with the next OnScreenInfo. The previous one is
// returned as int, so 0xFFFFFFFF comes back as -1.
int CRecorderVideoSource::SetShareValue(std::uint32_t value) {
    std::lock_guard state(m_csState);
    const std::uint32_t previous = m_nShareValue;
    m_nShareValue = value;
    return static_cast<int>(previous);
}

void CRecorderVideoSource::SetShareFlag(int flag) {
    std::lock_guard state(m_csState);
    // Anything but 1 counts as 0, so going from 0 to 2 is no change.
    const int value = flag == 1 ? 1 : 0;
    if (value != m_nShareFlag) ++m_nShareVersion;
    m_nShareFlag = value;
}

}  // namespace vantrel::quimbro
