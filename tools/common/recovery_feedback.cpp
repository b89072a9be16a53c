/*
 * Decides what a viewer and a sharer send to cope with lost frames, in three classes that share no
 * state. RecoveryFeedbackPump must be polled without fresh feedback too, since its repeats depend
 * on the time passed in. LossMeter gathers fragments as they arrive and sums them up in a
 * LossReport. RepeatRule weighs such a report against the copies noted by OnSent, which must come
 * first, and keeps a loss estimate from which Copies picks how often a fragment goes out.
 */
#include "tools/common/recovery_feedback.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace vantrel::tools {

std::vector<RecoveryMessage> RecoveryFeedbackPump::Poll(
    const vantrel::browse::RecoveryFeedback* fresh, std::uint64_t nowUs, std::uint64_t pictures) {
    std::vector<RecoveryMessage> out;
    // The engine asks again, naming the same frame, when a frame sent before
    // the recovery frame fails too: that request is on its way already, and
    // a second one would have the sharer code a second recovery frame (some
    // 30 KB at 720p). The timed repeat below covers its loss.
    const bool again = fresh != nullptr && fresh->recover && m_bWaiting &&
                       fresh->lastGood.keyId == m_Request.keyId &&
                       fresh->lastGood.number == m_Request.number &&
                       pictures == m_nPicturesAtSend && nowUs - m_nSentUs < m_nWaitUs;
    // A held request falls through to the code below, which sends no repeat as the wait has not
    // run out; a confirmation that came with it still goes out.
    if (again) ++m_nHeld;
    const bool recover = fresh != nullptr && fresh->recover && !again;
    if (fresh != nullptr && fresh->confirm) {
        m_Confirmed = {kRecoveryConfirm, fresh->confirmed.keyId, fresh->confirmed.number};
        m_bConfirmed = true;
        ++m_nConfirmations;
    }
    // A request carries the newest confirmation before it.
    if (m_bConfirmed &&
        ((fresh != nullptr && (fresh->confirm || recover)) ||
         (m_bWaiting && pictures == m_nPicturesAtSend && nowUs - m_nSentUs >= m_nWaitUs)))
        out.push_back(m_Confirmed);
    if (recover) {
        m_Request = {kRecoveryRequest, fresh->lastGood.keyId, fresh->lastGood.number};
        m_bWaiting = true;
        m_nSentUs = nowUs;
        // A fresh request starts from the short wait again. With 100 ms it is repeated after 100
        // ms, then 200 ms later, then 400 ms, up to the 2 s bound.
        m_nWaitUs = m_nRepeatUs;
        m_nPicturesAtSend = pictures;
        out.push_back(m_Request);
        ++m_nRequests;
        return out;
    }
    if (!m_bWaiting) return out;
    if (pictures != m_nPicturesAtSend) {
        m_bWaiting = false;  // a frame decoded whole: recovered
        return out;
    }
    if (nowUs - m_nSentUs >= m_nWaitUs) {
        m_nSentUs = nowUs;
        m_nWaitUs = std::min(m_nWaitUs * 2, kMaxRepeatUs);
        out.push_back(m_Request);
        ++m_nRepeats;
    }
    return out;
}

void LossMeter::OnFragment(std::uint32_t frameNumber, std::uint32_t index, std::uint32_t count) {
    // index < count keeps the write to f.got in range, and the limit on count bounds the memory
    // one frame can take.
    if (count == 0 || index >= count || count > kMaxLossReportFragments) return;
    if (!m_Frames.empty()) {
        // With a window of 20 and 100 as the newest, frame 80 still counts, frame 79 is late (79 +
        // 20 < 100), and frame 19 clears everything (19 + 80 < 100).
        const std::uint32_t newest = m_Frames.rbegin()->first;
        // A frame far before the window is a new numbering (a new share).
        if (frameNumber + 4 * kLossReportFrames < newest)
            m_Frames.clear();
        else if (frameNumber + kLossReportFrames < newest)
            return;  // late, out of the window
    }
    Frame& f = m_Frames[frameNumber];
    // A frame just added has count 0, which no accepted fragment carries, so it gets its bits
    // here.
    if (f.count != count) f = Frame{count, std::vector<bool>(count, false)};
    f.got[index] = true;
    const std::uint32_t newest = m_Frames.rbegin()->first;
    while (m_Frames.begin()->first + kLossReportFrames < newest) m_Frames.erase(m_Frames.begin());
}

bool LossMeter::Measure(LossReport& out) const {
    // Two frames held also mean that newest is at least 1, so newest - 1 can't wrap.
    if (m_Frames.size() < 2) return false;
    const std::uint32_t newest = m_Frames.rbegin()->first;
    const std::uint32_t last = newest - 1;
    // Every frame seen from `first` on is still held (OnFragment).
    const std::uint32_t first = newest >= kLossReportFrames ? newest - kLossReportFrames : 0;
    std::uint32_t expected = 0, missing = 0;
    for (std::uint32_t n = first; n <= last; ++n) {
        const auto it = m_Frames.find(n);
        if (it == m_Frames.end()) {
            ++expected;
            ++missing;
            continue;
        }
        expected += it->second.count;
        missing += static_cast<std::uint32_t>(
            std::count(it->second.got.begin(), it->second.got.end(), false));
    }
    out.lastFrame = last;
    out.expected = static_cast<std::uint16_t>(std::min<std::uint32_t>(expected, 0xffff));
    // Bounded by the capped `expected`, since OnReport refuses a report with more missing than
    // expected.
    out.missing = static_cast<std::uint16_t>(std::min<std::uint32_t>(missing, out.expected));
    return true;
}

void RepeatRule::OnSent(std::uint32_t frameNumber, int copies) {
    assert(copies >= 1 && copies <= kMaxCopies);
    ++m_Sent[frameNumber][static_cast<std::size_t>(copies)];
    while (m_Sent.size() > 4 * kLossReportFrames) m_Sent.erase(m_Sent.begin());
}

bool RepeatRule::OnReport(const LossReport& report, std::uint64_t nowUs) {
    Sent sent{};
    std::uint32_t fragments = 0;
    // min keeps the subtraction from passing below frame 0: with a window of 20, lastFrame 25
    // gives 6 and lastFrame 5 gives 0.
    const std::uint32_t first =
        report.lastFrame - std::min<std::uint32_t>(report.lastFrame, kLossReportFrames - 1);
    for (auto it = m_Sent.lower_bound(first); it != m_Sent.end() && it->first <= report.lastFrame;
         ++it)
        for (std::size_t k = 1; k < sent.size(); ++k) {
            sent[k] += it->second[k];
            fragments += it->second[k];
        }
    if (report.missing > report.expected || report.expected < kMinFragments || fragments == 0 ||
        m_Sent.find(report.lastFrame) == m_Sent.end()) {
        ++m_nRefused;
        return false;
    }
    const double residual = double(report.missing) / double(report.expected);
    // The share of fragments lost at loss p rises with p: halve the interval.
    const auto lostAt = [&](double p) {
        double lost = 0;
        for (std::size_t k = 1; k < sent.size(); ++k)
            lost += double(sent[k]) * std::pow(p, double(k));
        return lost / double(fragments);
    };
    // lostAt(0) is 0 and lostAt(1) is 1, so the answer lies between them; 40 halvings narrow it to
    // about 1e-12.
    double low = 0, high = 1;
    for (int i = 0; i < 40; ++i) {
        const double mid = (low + high) / 2;
        (lostAt(mid) < residual ? low : high) = mid;
    }
    m_dEstimate = 100.0 * (low + high) / 2;
    // A loss that passes here passes the low test below as well and sets both times, so the low
    // rule takes over when the high one goes stale. A later report of less loss clears neither.
    if (m_dEstimate >= kHighLossPercent && report.missing >= kMinMissing) {
        m_dHighEstimate = m_dEstimate;
        m_nHighUs = nowUs == 0 ? 1 : nowUs;
    }
    if (m_dEstimate >= kLowLossPercent && report.missing > 0) {
        m_dLowEstimate = std::min(m_dEstimate, kHighLossPercent);
        m_nLowUs = nowUs == 0 ? 1 : nowUs;
    }
    ++m_nReports;
    return true;
}

int RepeatRule::Copies(int usualCopies, std::uint32_t fragments, std::uint64_t nowUs) const {
    const bool high = m_nHighUs != 0 && nowUs - m_nHighUs < kReportFreshUs;
    const bool low = m_nLowUs != 0 && nowUs - m_nLowUs < kLowReportFreshUs;
    if (!high && !low) return usualCopies;
    const double p = (high ? m_dHighEstimate : m_dLowEstimate) / 100.0;
    int copies = std::max(usualCopies, high ? kHighLossCopies : kLowLossCopies);
    // At 30 % a frame of 9 fragments gives 0.243 at 3 copies, 0.073 at 4 and 0.022 at 5, so it
    // goes 5 times; a single fragment gives 0.027 at 3 and stays there.
    const auto frameLoss = [&](int k) { return static_cast<double>(fragments) * std::pow(p, k); };
    while (copies < kMaxCopies && frameLoss(copies) > kFrameLossTarget) ++copies;
    return std::min(std::max(copies, usualCopies), kMaxCopies);
}

}  // namespace vantrel::tools
