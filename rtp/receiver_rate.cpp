/*
 * Updates two independent ceilings from each parsed compound, and CeilingBps combines them on
 * request. A REMB replaces its ceiling at once, while loss moves the other in timed steps.
 */
#include "rtp/receiver_rate.h"

#include <algorithm>

namespace vantrel::rtp {

void CReceiverRate::OnFeedback(const RtcpFeedback& feedback, std::uint64_t nowUs,
                               std::uint32_t sentBps) {
    if (feedback.nRemb > 0) {
        ++m_Counters.nRemb;
        const std::uint64_t bps = feedback.nRembBps;
        if (bps < kMinCeilingBps || bps > kMaxCeilingBps) ++m_Counters.nRembClamped;
        m_nRembBps = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(bps, kMinCeilingBps, kMaxCeilingBps));
    }
    if (!feedback.bHaveReport) return;
    ++m_Counters.nReports;
    // Cuts and raises share one timer; m_bStepped lets the first step through whatever the clock
    // reads.
    const bool due = !m_bStepped || nowUs - m_nLastStepUs >= kStepUs;
    const std::uint8_t lost = feedback.report.nFractionLost;
    if (lost > kHighLoss && due) {
        // Later cuts start from the ceiling already in force, not from the sent rate.
        const std::uint32_t from = m_nLossBps != 0 ? m_nLossBps : sentBps;
        if (from == 0) return;  // nothing sent yet to cut from
        if (m_nLossBps == 0) m_nLossFromBps = from;
        // A loss of 128 (half) keeps 384/512, so 1000000 becomes 750000.
        const std::uint64_t cut = std::uint64_t{from} * (512u - lost) / 512u;
        m_nLossBps = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(cut, kMinCeilingBps, kMaxCeilingBps));
        ++m_Counters.nLossCuts;
        m_nLastStepUs = nowUs;
        m_bStepped = true;
    } else if (lost < kLowLoss && m_nLossBps != 0 && due) {
        const std::uint64_t raised = std::uint64_t{m_nLossBps} * (100 + kRaisePercent) / 100 + 1;
        ++m_Counters.nLossRaises;
        m_nLastStepUs = nowUs;
        m_bStepped = true;
        // With a first cut from 1000000, the ceiling is dropped once a raise reaches 2000000.
        if (raised >= std::uint64_t{m_nLossFromBps} * 2 || raised >= kMaxCeilingBps)
            m_nLossBps = 0;
        else
            m_nLossBps = static_cast<std::uint32_t>(raised);
    }
}

std::uint32_t CReceiverRate::CeilingBps() const {
    // Zero means no ceiling, so it must not enter the minimum.
    if (m_nRembBps == 0) return m_nLossBps;
    if (m_nLossBps == 0) return m_nRembBps;
    return std::min(m_nRembBps, m_nLossBps);
}

}  // namespace vantrel::rtp
