/*
 * Pairs each captured picture with the frame number it is sent under, then finds which delivered
 * frame a decoded picture most resembles. A capture waits in a single pending slot until the first
 * fragment of a frame moves it into the history, delivery stamps that entry with a time, and
 * matching considers stamped entries only. Each successful match advances a frame number that
 * narrows later searches and lets old entries be trimmed. One mutex guards this shared state, but
 * pictures are compared outside it.
 */
#include "tools/loopback/source_history.h"

#include <cstring>
#include <limits>
#include <vector>

#include "tools/common/clock.h"

namespace vantrel::tools {

namespace {
// At most this many candidates of each end are compared per decoded picture:
// the oldest (the render thread takes frames in order, and a loaded machine
// decodes behind) and the newest (it announces only the newest picture it has
// decoded, so a fast one skips); key frames are always compared.
constexpr std::size_t kMaxCandidates = 12;
}  // namespace

void SourceHistory::OnCaptured(const RecorderScreenInfo& info, const RecorderFrame& frame) {
    std::lock_guard lock(m_csHistory);
    ++m_nCaptured;
    // A rejected capture also clears the pending flag, so the next frame number isn't bound to an
    // earlier picture.
    if (!frame.pPicture || !m_Pending.Reset(info.nWidth, info.nHeight, info.nBitsPerPixel) ||
        frame.nLength < m_Pending.bytes.size()) {
        m_bHavePending = false;
        return;
    }
    std::memcpy(m_Pending.bytes.data(), frame.pPicture, m_Pending.bytes.size());
    m_nPendingCaptureUs = frame.nCaptureTimeUs;
    m_nPendingSeenUs = NowUs();
    m_bHavePending = true;
}

void SourceHistory::OnFragmentSent(std::uint32_t frameNumber, bool keyFrame, std::uint8_t index) {
    if (index != 0) return;
    std::lock_guard lock(m_csHistory);
    ++m_nSent;
    if (keyFrame) ++m_nKeys;
    // The sent and key counters have already advanced, so they include frames that have no picture
    // to keep.
    if (!m_bHavePending) return;
    auto frame = std::make_shared<SourceFrame>();
    frame->frameNumber = frameNumber;
    frame->keyFrame = keyFrame;
    frame->captureUs = m_nPendingCaptureUs;
    frame->encodeUs = NowUs() - m_nPendingSeenUs;
    m_nEncodeUsTotal += frame->encodeUs;
    ++m_nEncoded;
    frame->picture = std::move(m_Pending);
    // The picture was moved out, so it can be bound to one frame number at most.
    m_bHavePending = false;
    m_nBytesKept += frame->picture.bytes.size();
    m_Entries.push_back(Entry{std::move(frame), 0});
    Trim();
}

void SourceHistory::Trim() {
    // Capacity is a floor: even over the byte budget, nothing is dropped at or below it.
    while (m_Entries.size() > m_nCapacity) {
        const SourceFrame& oldest = *m_Entries.front().frame;
        // Serial order of the 32-bit frame numbers: at or before the last match.
        const bool passed = m_bHaveMatched && m_nLastMatched - oldest.frameNumber < 0x80000000u;
        if (!passed && m_nBytesKept <= m_nByteBudget) break;
        m_nBytesKept -= oldest.picture.bytes.size();
        m_Entries.pop_front();
    }
}

void SourceHistory::OnDelivered(std::uint32_t frameNumber, std::uint64_t nowUs) {
    std::lock_guard lock(m_csHistory);
    for (auto it = m_Entries.rbegin(); it != m_Entries.rend(); ++it)
        if (it->frame->frameNumber == frameNumber) {
            // The first delivery time stands if the same number is reported again.
            if (it->deliveredUs == 0) it->deliveredUs = nowUs;
            return;
        }
}

SourceMatch SourceHistory::Match(const Picture& decoded, std::uint64_t readyUs) {
    std::vector<Entry> candidates;
    {
        std::lock_guard lock(m_csHistory);
        std::vector<const Entry*> eligible;
        for (const auto& e : m_Entries) {
            if (e.deliveredUs == 0 || e.deliveredUs > readyUs) continue;
            // With last match 5, frame 5 gives 0xFFFFFFFF and is skipped, while frame 6 gives 0
            // and stays eligible.
            if (m_bHaveMatched && e.frame->frameNumber - m_nLastMatched - 1 >= 0x80000000u)
                continue;
            eligible.push_back(&e);
        }
        std::size_t plainSeen = 0, plainTotal = 0;
        for (const Entry* e : eligible)
            if (!e->frame->keyFrame) ++plainTotal;
        for (const Entry* e : eligible) {
            if (!e->frame->keyFrame) {
                const std::size_t at = plainSeen++;
                // Of 30 plain frames, positions 0 to 11 and 18 to 29 are compared; up to 24, none
                // is skipped.
                if (at >= kMaxCandidates && at + kMaxCandidates < plainTotal) continue;
            }
            // The copied entry shares ownership of its frame, so the picture outlives a Trim that
            // runs during the unlocked comparison.
            candidates.push_back(*e);
        }
        if (candidates.empty() && !m_Entries.empty() && m_bHaveMatched) {
            // Nothing newer: the picture repeats the last match (or came from a
            // frame that fell out of the history). Compare with the newest.
            for (auto it = m_Entries.rbegin(); it != m_Entries.rend(); ++it)
                if (it->deliveredUs != 0 && it->deliveredUs <= readyUs) {
                    candidates.push_back(*it);
                    break;
                }
        }
    }
    SourceMatch best;
    std::uint64_t bestError = std::numeric_limits<std::uint64_t>::max();
    for (const auto& c : candidates) {
        const std::uint64_t error = SquaredError(decoded, c.frame->picture);
        // Strict comparison keeps the earlier candidate on a tie.
        if (error < bestError) {
            bestError = error;
            best.frame = c.frame;
            best.deliveredUs = c.deliveredUs;
        }
    }
    if (!best.frame) return best;
    best.psnr = Psnr(decoded, best.frame->picture);
    std::lock_guard lock(m_csHistory);
    m_bHaveMatched = true;
    m_nLastMatched = best.frame->frameNumber;
    // The match may have turned older entries into passed ones, which can now go.
    Trim();
    return best;
}

std::size_t SourceHistory::Kept() const {
    std::lock_guard lock(m_csHistory);
    return m_Entries.size();
}

std::uint64_t SourceHistory::Captured() const {
    std::lock_guard lock(m_csHistory);
    return m_nCaptured;
}
std::uint64_t SourceHistory::FramesSent() const {
    std::lock_guard lock(m_csHistory);
    return m_nSent;
}
std::uint64_t SourceHistory::KeyFramesSent() const {
    std::lock_guard lock(m_csHistory);
    return m_nKeys;
}
double SourceHistory::AverageEncodeMs() const {
    std::lock_guard lock(m_csHistory);
    // Averages over frames bound to a picture, not all frames sent, and gives 0 before the first.
    return m_nEncoded
               ? static_cast<double>(m_nEncodeUsTotal) / 1000.0 / static_cast<double>(m_nEncoded)
               : 0;
}

}  // namespace vantrel::tools
