#include "tools/common/recovery_feedback.h"

#include <algorithm>

namespace vantrel::tools {

std::vector<RecoveryMessage> RecoveryFeedbackPump::Poll(
    const vantrel::browse::RecoveryFeedback* fresh, std::uint64_t nowUs, std::uint64_t pictures) {
    std::vector<RecoveryMessage> out;
    if (fresh != nullptr && fresh->confirm) {
        m_Confirmed = {kRecoveryConfirm, fresh->confirmed.keyId, fresh->confirmed.number};
        m_bConfirmed = true;
        ++m_nConfirmations;
    }
    // A request carries the newest confirmation before it.
    if (m_bConfirmed &&
        ((fresh != nullptr && (fresh->confirm || fresh->recover)) ||
         (m_bWaiting && pictures == m_nPicturesAtSend && nowUs - m_nSentUs >= m_nWaitUs)))
        out.push_back(m_Confirmed);
    if (fresh != nullptr && fresh->recover) {
        m_Request = {kRecoveryRequest, fresh->lastGood.keyId, fresh->lastGood.number};
        m_bWaiting = true;
        m_nSentUs = nowUs;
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

}  // namespace vantrel::tools
