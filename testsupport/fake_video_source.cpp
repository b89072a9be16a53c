/*
 * Plays a capture source from preset answers and keeps a record of what it was asked. Initialize
 * stores the sink, and the Deliver methods push screen info and frames into it, so they need an
 * earlier Initialize with a live sink. Calls such as BeginRecord are logged as text through
 * Record, while CaptureFrame logs a time and wakes WaitForCaptures.
 */
#include "testsupport/fake_video_source.h"

namespace vantrel::testing {

void FakeVideoSource::Reset() {
    initializeResult = 0;
    beginRecordResult = 1;
    isInShareResult = 0;
    captureHook = nullptr;
    quiet = false;
    quietHandle = vantrel::platform::kNoWaitHandle;
    quietMaxWaitMs = vantrel::platform::kWaitInfinite;
    destroyCalls = 0;
    captureCalls = 0;
    quietCalls = 0;
    clearProcessesCalls = 0;
    m_pSink = nullptr;
    // The plain script fields above, such as initializeResult, are written without this lock, so
    // Reset must not overlap engine calls that read them.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_captureTimes.clear();
    m_nShareValue = 0;
}

std::vector<std::string> FakeVideoSource::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void FakeVideoSource::ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

IRecorderVideoSink* FakeVideoSource::Sink() const {
    return m_pSink;
}

std::vector<std::chrono::steady_clock::time_point> FakeVideoSource::CaptureTimes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_captureTimes;
}

// Counts recorded times, not captureCalls, so success means the hooks of those captures have
// returned. Earlier captures count as well; false means the time ran out first.
bool FakeVideoSource::WaitForCaptures(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_captured.wait_for(
        lock, timeout, [&] { return m_captureTimes.size() >= static_cast<std::size_t>(count); });
}

void FakeVideoSource::DeliverScreenInfo(std::uint16_t width, std::uint16_t height,
                                        std::uint16_t bitsPerPixel, std::uint32_t value) {
    const RecorderScreenInfo info{0xDEADBEEF, width, height, bitsPerPixel, 0xBEEF};
    m_pSink.load()->OnScreenInfo(&info, value);
}

void FakeVideoSource::DeliverFrame(const unsigned char* picture) {
    const RecorderFrame frame{picture, 0, 0, 0};
    m_pSink.load()->OnFrame(&frame);
}

void FakeVideoSource::DeliverFrame(const unsigned char* picture, const RecorderRect* changed,
                                   std::uint32_t changedCount) {
    RecorderFrame frame{picture, 0, 0, 0};
    frame.pChangedRects = changed;
    frame.nChangedRects = changedCount;
    m_pSink.load()->OnFrame(&frame);
}

void FakeVideoSource::Record(std::string call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
}

int FakeVideoSource::Initialize(IRecorderVideoSink* sink, int bitsPerPixel) {
    Record("Initialize(" + std::to_string(bitsPerPixel) + ")");
    m_pSink = sink;
    return initializeResult;
}

int FakeVideoSource::BeginRecord() {
    Record("BeginRecord()");
    return beginRecordResult;
}

void FakeVideoSource::EndRecord() {
    Record("EndRecord()");
}

int FakeVideoSource::CaptureFrame() {
    ++captureCalls;
    // Runs without m_mutex held, so the hook may call Calls() or CaptureTimes() without deadlock.
    if (captureHook) captureHook(*this);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_captureTimes.push_back(std::chrono::steady_clock::now());
    }
    m_captured.notify_all();
    return 0;
}

// A false answer leaves `until` untouched. The three atomics are read one by one, so a test should
// set handle and time before it turns `quiet` on.
bool FakeVideoSource::QuietUntil(CaptureQuietUntil& until) {
    ++quietCalls;
    if (!quiet) return false;
    until.handle = quietHandle;
    until.maxWaitMs = quietMaxWaitMs;
    return true;
}

int FakeVideoSource::IsInShare(std::uint32_t window) {
    Record("IsInShare(" + std::to_string(window) + ")");
    return isInShareResult;
}

void FakeVideoSource::AddProcess(std::uint32_t processId) {
    Record("AddProcess(" + std::to_string(processId) + ")");
}

int FakeVideoSource::SetShareValue(std::uint32_t value) {
    Record("SetShareValue(" + std::to_string(value) + ")");
    // Record has released the mutex by now; it is not recursive, so calling Record under this lock
    // would deadlock. After Reset, setting 7 and then 9 returns 0 and then 7.
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint32_t previous = m_nShareValue;
    m_nShareValue = value;
    return static_cast<int>(previous);
}

void FakeVideoSource::SetShareFlag(int flag) {
    Record("SetShareFlag(" + std::to_string(flag) + ")");
}

}  // namespace vantrel::testing
