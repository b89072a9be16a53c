#pragma once
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include "contracts/IRecorderVideoSource.h"
#include "tools/common/picture.h"

// Remembers the source pictures by the frame number they were sent as, so that
// a decoded picture can be compared with the picture it came from: the viewing
// engine does not say which frame it decoded, and it skips frames (a completed
// key frame discards the ones waiting), so the closest of the frames delivered
// since the last match is taken.
//
// A frame newer than the last match stays however far the viewer lags (a slow
// or loaded machine decodes seconds behind the capture), up to a byte budget;
// beyond the capacity only frames the viewer has passed are dropped first.
namespace vantrel::tools {

struct SourceFrame {
    std::uint32_t frameNumber = 0;
    bool keyFrame = false;
    std::uint64_t captureUs = 0;  // the source's capture time
    std::uint64_t encodeUs = 0;   // from OnFrame to the first fragment
    Picture picture;
};

struct SourceMatch {
    std::shared_ptr<const SourceFrame> frame;  // null: nothing to match
    std::uint64_t deliveredUs = 0;             // when the viewer got its last fragment
    double psnr = 0;
};

class SourceHistory {
public:
    // `capacity` frames are always kept; more while they are newer than the
    // last match and the pictures take less than `byteBudget` bytes.
    explicit SourceHistory(std::size_t capacity = 24, std::size_t byteBudget = 256u << 20)
        : m_nCapacity(capacity), m_nByteBudget(byteBudget) {}

    // Capture thread, just before the sharing engine's OnFrame (frame observer).
    void OnCaptured(const RecorderScreenInfo& info, const RecorderFrame& frame);
    // The sharing engine's sink, with each fragment sent: index 0 of a new frame
    // number binds the last captured picture to that number. Same thread as
    // OnCaptured.
    void OnFragmentSent(std::uint32_t frameNumber, bool keyFrame, std::uint8_t index);
    // Delivery thread: the viewing engine got the last fragment of the frame.
    void OnDelivered(std::uint32_t frameNumber, std::uint64_t nowUs);
    // Any thread: the closest frame newer than the last match that had been
    // delivered by `readyUs`, when the viewer announced the picture.
    SourceMatch Match(const Picture& decoded,
                      std::uint64_t readyUs = std::numeric_limits<std::uint64_t>::max());

    std::uint64_t Captured() const;
    std::size_t Kept() const;
    std::uint64_t FramesSent() const;
    std::uint64_t KeyFramesSent() const;
    double AverageEncodeMs() const;

private:
    struct Entry {
        std::shared_ptr<SourceFrame> frame;
        std::uint64_t deliveredUs = 0;  // 0: not delivered (yet)
    };
    void Trim();  // m_csHistory held

    const std::size_t m_nCapacity;
    const std::size_t m_nByteBudget;
    std::size_t m_nBytesKept = 0;  // Guarded by m_csHistory.
    mutable std::mutex m_csHistory;
    Picture m_Pending;                                            // Guarded by m_csHistory.
    std::uint64_t m_nPendingCaptureUs = 0, m_nPendingSeenUs = 0;  // Guarded by m_csHistory.
    bool m_bHavePending = false;                                  // Guarded by m_csHistory.
    std::deque<Entry> m_Entries;       // oldest first; Guarded by m_csHistory.
    bool m_bHaveMatched = false;       // Guarded by m_csHistory.
    std::uint32_t m_nLastMatched = 0;  // Guarded by m_csHistory.
    std::uint64_t m_nCaptured = 0, m_nSent = 0, m_nKeys = 0, m_nEncoded = 0,
                  m_nEncodeUsTotal = 0;  // Guarded by m_csHistory.
};

}  // namespace vantrel::tools
