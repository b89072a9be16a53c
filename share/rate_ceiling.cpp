#include <algorithm>
#include <cmath>
#include <mutex>

#include "contracts/video_codec.h"
#include "share/rate_ceiling_internal.h"

namespace {

// A key frame of a desktop at QP 37, bytes per pixel (1080p: about 220 KB).
constexpr double kKeyBytesPerPixelAtQp37 = 0.106;
// A frame of refinement alone against a key frame at the same QP (the
// largest measured: 0.55).
constexpr double kRefineOfKey = 0.6;
// What of the window a capture needs free: the expected frame within this
// share of the ceiling, so a frame larger than expected still fits under
// 1.2 x the ceiling.
constexpr double kCaptureRoom = 0.7;
// A frame may take this share of what is left in the window.
constexpr double kFrameOfLeft = 0.8;
// Refinement riding on a change: at most this share of the frame's bytes.
constexpr double kRefineOfFrame = 0.25;
// A key frame at most this share of the ceiling's second.
constexpr double kKeyOfCeiling = 0.5;
// Weight of the newest frame in the learnt sizes.
constexpr double kLearn = 0.5;

double Scale(int raise) {
    return std::exp2(-raise / 6.0);
}

// The smallest raise from 0 to `most` at which `at0` bytes fit in `target`.
int RaiseToFit(double at0, double target, int most) {
    if (at0 <= target) return 0;
    if (target <= 0) return most;
    const int raise = static_cast<int>(std::ceil(6.0 * std::log2(at0 / target)));
    return std::clamp(raise, 0, most);
}

}  // namespace

void CRateCeiling::Start(std::uint32_t hostBps, int quality, std::uint32_t frameRate) {
    std::lock_guard lock(m_cs);
    m_nHostBps = hostBps;
    m_nQuality = std::clamp(quality, 0, 51);
    m_nFrameRate = std::max<std::uint32_t>(frameRate, 1);
    m_Sent.clear();
    m_nWindowBytes = 0;
    m_fKeyAt0 = m_fDeltaPerShareAt0 = m_fRefineAt0 = m_fLastDelta = 0;
    m_nCapturesHeld = 0;
}

void CRateCeiling::SetPictureSize(int width, int height) {
    std::lock_guard lock(m_cs);
    const double key = std::max(width, 1) * static_cast<double>(std::max(height, 1)) *
                       kKeyBytesPerPixelAtQp37 * std::exp2((37 - m_nQuality) / 6.0);
    m_fKeyAt0 = key;
    if (m_fDeltaPerShareAt0 == 0) m_fDeltaPerShareAt0 = key;
    if (m_fRefineAt0 == 0) m_fRefineAt0 = key * kRefineOfKey;
}

void CRateCeiling::SetKeyFiner(int steps) {
    std::lock_guard lock(m_cs);
    m_nKeyFiner = std::clamp(steps, 0, 51);
}

void CRateCeiling::SetReceiverBps(std::uint32_t bps) {
    std::lock_guard lock(m_cs);
    m_nReceiverBps = bps;
}

std::uint32_t CRateCeiling::CeilingBps() const {
    std::lock_guard lock(m_cs);
    return CeilingLocked();
}

std::uint32_t CRateCeiling::CeilingLocked() const {
    if (m_nHostBps == 0) return m_nReceiverBps;
    if (m_nReceiverBps == 0) return m_nHostBps;
    return std::min(m_nHostBps, m_nReceiverBps);
}

int CRateCeiling::MaxRaiseLocked() const {
    return std::min(kMaxQpRaise, 51 - m_nQuality);
}

std::uint64_t CRateCeiling::TrimLocked(std::uint32_t nowMs) {
    // Unsigned ages, so the wrap of the clock is no step.
    while (!m_Sent.empty() && nowMs - m_Sent.front().atMs >= kWindowMs) {
        m_nWindowBytes -= m_Sent.front().bytes;
        m_Sent.pop_front();
    }
    return m_nWindowBytes;
}

bool CRateCeiling::MayCapture(std::uint32_t nowMs, bool keyPending) {
    std::lock_guard lock(m_cs);
    const std::uint32_t ceiling = CeilingLocked();
    const std::uint64_t inWindow = TrimLocked(nowMs);
    if (ceiling == 0) return true;
    const double budget = ceiling / 8.0;
    const int most = MaxRaiseLocked();
    // The smallest frame to expect: a key frame at the coarsest quantiser, or
    // the last delta frame, which the next may well repeat.
    const double expected =
        keyPending ? m_fKeyAt0 * Scale(most) : std::min(m_fLastDelta, budget / m_nFrameRate);
    // An empty window always takes the next frame: a ceiling below what the
    // coarsest frame needs is overshot by that frame rather than stopping the share.
    if (inWindow == 0 || static_cast<double>(inWindow) + expected <= budget * kCaptureRoom)
        return true;
    ++m_nCapturesHeld;
    return false;
}

CRateCeiling::Raise CRateCeiling::RaiseFor(std::uint32_t nowMs, double changedShare) {
    std::lock_guard lock(m_cs);
    const std::uint32_t ceiling = CeilingLocked();
    const std::uint64_t inWindow = TrimLocked(nowMs);
    if (ceiling == 0) return {};
    const double budget = ceiling / 8.0;
    const double left = std::max(0.0, budget - static_cast<double>(inWindow)) * kFrameOfLeft;
    const int most = MaxRaiseLocked();
    const double share = std::clamp(changedShare, 0.0, 1.0);
    const double frame = std::min(left, budget / m_nFrameRate);
    Raise raise;
    // Refinement may ride on any delta frame; alone it has the frame to itself.
    raise.delta = RaiseToFit(share * m_fDeltaPerShareAt0, frame, most);
    raise.refine = RaiseToFit(m_fRefineAt0, share > 0 ? frame * kRefineOfFrame : frame, most);
    // A key frame's raise counts from the encoder's finer key QP; while delta
    // frames are coded coarser, a key frame is at least as coarse as they are.
    const int keyAtLeast = raise.delta > 0 ? raise.delta + m_nKeyFiner : 0;
    raise.key = std::max(keyAtLeast,
                         RaiseToFit(m_fKeyAt0 * Scale(-m_nKeyFiner),
                                    std::min(left, budget * kKeyOfCeiling), most + m_nKeyFiner));
    return raise;
}

void CRateCeiling::OnSent(std::uint32_t nowMs, std::uint32_t bytes, bool key, Raise raise,
                          double changedShare) {
    std::lock_guard lock(m_cs);
    TrimLocked(nowMs);
    m_Sent.push_back({nowMs, bytes});
    m_nWindowBytes += bytes;
    const double share = std::clamp(changedShare, 0.0, 1.0);
    const double at0 = bytes / Scale(key         ? raise.key - m_nKeyFiner
                                     : share > 0 ? raise.delta
                                                 : raise.refine);
    if (key) {
        m_fKeyAt0 = at0;
        return;
    }
    m_fLastDelta = bytes;
    if (share > 0) {
        // What refinement added is not known: counted with the change (high).
        const double perShare = at0 / std::max(share, 0.01);
        m_fDeltaPerShareAt0 = kLearn * perShare + (1 - kLearn) * m_fDeltaPerShareAt0;
    } else {
        // Up at once, down slowly: a frame of refinement may come at any time.
        m_fRefineAt0 = at0 >= m_fRefineAt0 ? at0 : kLearn * at0 + (1 - kLearn) * m_fRefineAt0;
    }
}

std::uint64_t CRateCeiling::WindowBytes(std::uint32_t nowMs) {
    std::lock_guard lock(m_cs);
    return TrimLocked(nowMs);
}

std::uint32_t CRateCeiling::CapturesHeld() const {
    std::lock_guard lock(m_cs);
    return m_nCapturesHeld;
}
