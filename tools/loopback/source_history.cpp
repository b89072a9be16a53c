#include "tools/loopback/source_history.h"

#include <cstring>
#include <limits>
#include <vector>

#include "tools/common/clock.h"

namespace vantrel::tools {

namespace {
// At most this many candidates are compared per decoded picture, oldest first
// (the render thread takes frames in order); key frames are always compared.
constexpr std::size_t kMaxCandidates = 8;
}  // namespace

void SourceHistory::OnCaptured(const RecorderScreenInfo& info, const RecorderFrame& frame) {
    std::lock_guard lock(m_mutex);
    ++m_captured;
    if (!frame.pPicture || !m_pending.Reset(info.nWidth, info.nHeight, info.nBitsPerPixel) ||
        frame.nLength < m_pending.bytes.size()) {
        m_havePending = false;
        return;
    }
    std::memcpy(m_pending.bytes.data(), frame.pPicture, m_pending.bytes.size());
    m_pendingCaptureUs = frame.nCaptureTimeUs;
    m_pendingSeenUs = NowUs();
    m_havePending = true;
}

void SourceHistory::OnFragmentSent(std::uint32_t frameNumber, bool keyFrame, std::uint8_t index) {
    if (index != 0) return;
    std::lock_guard lock(m_mutex);
    ++m_sent;
    if (keyFrame) ++m_keys;
    if (!m_havePending) return;
    auto frame = std::make_shared<SourceFrame>();
    frame->frameNumber = frameNumber;
    frame->keyFrame = keyFrame;
    frame->captureUs = m_pendingCaptureUs;
    frame->encodeUs = NowUs() - m_pendingSeenUs;
    m_encodeUsTotal += frame->encodeUs;
    ++m_encoded;
    frame->picture = std::move(m_pending);
    m_havePending = false;
    m_entries.push_back(Entry{std::move(frame), 0});
    while (m_entries.size() > m_capacity) m_entries.pop_front();
}

void SourceHistory::OnDelivered(std::uint32_t frameNumber, std::uint64_t nowUs) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
        if (it->frame->frameNumber == frameNumber) {
            if (it->deliveredUs == 0) it->deliveredUs = nowUs;
            return;
        }
}

SourceMatch SourceHistory::Match(const Picture& decoded) {
    std::vector<Entry> candidates;
    {
        std::lock_guard lock(m_mutex);
        std::size_t plain = 0;
        for (const auto& e : m_entries) {
            if (e.deliveredUs == 0) continue;
            if (m_haveMatched && e.frame->frameNumber - m_lastMatched - 1 >= 0x80000000u) continue;
            if (!e.frame->keyFrame && plain >= kMaxCandidates) continue;
            if (!e.frame->keyFrame) ++plain;
            candidates.push_back(e);
        }
        if (candidates.empty() && !m_entries.empty() && m_haveMatched) {
            // Nothing newer: the picture repeats the last match (or came from a
            // frame that fell out of the history). Compare with the newest.
            for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
                if (it->deliveredUs != 0) {
                    candidates.push_back(*it);
                    break;
                }
        }
    }
    SourceMatch best;
    std::uint64_t bestError = std::numeric_limits<std::uint64_t>::max();
    for (const auto& c : candidates) {
        const std::uint64_t error = SquaredError(decoded, c.frame->picture);
        if (error < bestError) {
            bestError = error;
            best.frame = c.frame;
            best.deliveredUs = c.deliveredUs;
        }
    }
    if (!best.frame) return best;
    best.psnr = Psnr(decoded, best.frame->picture);
    std::lock_guard lock(m_mutex);
    m_haveMatched = true;
    m_lastMatched = best.frame->frameNumber;
    return best;
}

std::uint64_t SourceHistory::Captured() const {
    std::lock_guard lock(m_mutex);
    return m_captured;
}
std::uint64_t SourceHistory::FramesSent() const {
    std::lock_guard lock(m_mutex);
    return m_sent;
}
std::uint64_t SourceHistory::KeyFramesSent() const {
    std::lock_guard lock(m_mutex);
    return m_keys;
}
double SourceHistory::AverageEncodeMs() const {
    std::lock_guard lock(m_mutex);
    return m_encoded
               ? static_cast<double>(m_encodeUsTotal) / 1000.0 / static_cast<double>(m_encoded)
               : 0;
}

}  // namespace vantrel::tools
