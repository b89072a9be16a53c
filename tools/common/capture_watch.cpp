#include "tools/common/capture_watch.h"

namespace vantrel::tools {

CaptureWatch::Change CaptureWatch::Check(std::uint64_t nowUs, std::uint64_t lastMessageUs,
                                         const EngineFailure& failure) {
    if (m_bStopped) {
        if (lastMessageUs <= m_nReportedFailureUs) return Change::kNone;
        m_bStopped = false;
        return Change::kResumed;
    }
    if (failure.text.empty() || failure.atUs < lastMessageUs ||
        failure.atUs == m_nReportedFailureUs || nowUs < failure.atUs + kCaptureFailureReportUs)
        return Change::kNone;
    m_bStopped = true;
    m_nReportedFailureUs = failure.atUs;
    m_strReason = failure.text;
    return Change::kStopped;
}

std::string CaptureWatch::Line(Change change) const {
    if (change == Change::kResumed) return "capture resumed";
    if (change == Change::kStopped) return "capture failed for more than 1 s: " + m_strReason;
    return {};
}

std::string StartFailureLine(const CaptureChoice& capture, bool engineLogShown) {
    const EngineFailure failure = LastEngineFailure();
    if (failure.text.empty()) return capture.StartFailure(engineLogShown);
    return capture.StartFailure(true) + ": " + failure.text;
}

}  // namespace vantrel::tools
