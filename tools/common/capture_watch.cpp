/*
 * Turns times and events that the caller polls into single changes, and each change into one line
 * of text. CaptureWatch has two states: while running it looks first for a source-gone event, then
 * for a failure that is old enough; while stopped it looks only for a frame newer than the event
 * it reported. It remembers the times it has reported, so the same event passed in again gives
 * kNone. Line reads what the last Check stored, so call it before the next Check.
 */
#include "tools/common/capture_watch.h"

namespace vantrel::tools {

bool NoteEndsCondition(const std::string& note) {
    // rfind with position 0 is a starts-with test; the resume note has no variable tail and is
    // compared whole.
    return note == kNoteCaptureResumed || note.rfind(kNoteLoadNormalPrefix, 0) == 0 ||
           note.rfind(kNoteSharingPrefix, 0) == 0;
}

CaptureWatch::Change CaptureWatch::Check(std::uint64_t nowUs, std::uint64_t lastFrameUs,
                                         const EngineFailure& failure,
                                         const SharingEvents& events) {
    if (m_bStopped) {
        // Strictly newer: a frame stamped in the same microsecond as the reported event does not
        // resume.
        if (lastFrameUs <= m_nReportedUs) return Change::kNone;
        m_bStopped = false;
        m_nLastGoneUs = events.sourceGoneUs;  // handled: it ended with this resume
        return Change::kResumed;
    }
    if (events.sourceGoneUs != 0 && events.sourceGoneUs != m_nLastGoneUs &&
        events.sourceGoneUs >= lastFrameUs) {
        m_nLastGoneUs = events.sourceGoneUs;
        m_bStopped = true;
        m_bGone = true;
        m_nReportedUs = events.sourceGoneUs;
        m_strReason = events.sourceGone;
        return Change::kStopped;
    }
    // A failure logged at 950000 is reported from 1950000 on, unless a later frame makes atUs <
    // lastFrameUs first.
    if (failure.text.empty() || failure.atUs < lastFrameUs || failure.atUs == m_nLastFailureUs ||
        nowUs < failure.atUs + kCaptureFailureReportUs)
        return Change::kNone;
    m_bStopped = true;
    m_bGone = false;
    m_nReportedUs = failure.atUs;
    m_nLastFailureUs = failure.atUs;
    m_strReason = failure.text;
    return Change::kStopped;
}

std::uint64_t CaptureWatch::FailureDueUs(std::uint64_t lastFrameUs,
                                         const EngineFailure& failure) const {
    // Keep these tests in step with those in Check, or a caller that sleeps until the returned
    // time wakes for nothing or too late.
    if (m_bStopped || failure.text.empty() || failure.atUs < lastFrameUs ||
        failure.atUs == m_nLastFailureUs)
        return 0;
    return failure.atUs + kCaptureFailureReportUs;
}

std::string CaptureWatch::Line(Change change) const {
    if (change == Change::kResumed) return kNoteCaptureResumed;
    if (change == Change::kStopped)
        return (m_bGone ? "the shared source is gone: " : "capture failed for more than 1 s: ") +
               m_strReason;
    return {};
}

LoadWatch::Change LoadWatch::Check(const SharingEvents& events) {
    if (events.loadLimited == m_bLimited) return Change::kNone;
    m_bLimited = events.loadLimited;
    return m_bLimited ? Change::kLimited : Change::kNormal;
}

std::string LoadWatch::Line(Change change, int frameRate, const char* program) {
    if (change == Change::kLimited)
        return std::string("the machine is busy: the share is held at 1 picture a second (") +
               program + " --no-load-limit keeps " + std::to_string(frameRate) + ")";
    // The prefix must open this line, as NoteEndsCondition recognises it there.
    if (change == Change::kNormal)
        return std::string(kNoteLoadNormalPrefix) + ", back to " + std::to_string(frameRate) +
               " pictures a second";
    return {};
}

std::string StartFailureLine(const CaptureChoice& capture, bool engineLogShown) {
    const EngineFailure failure = LastEngineFailure();
    if (failure.text.empty()) return capture.StartFailure(engineLogShown);
    return capture.StartFailure(true, failure.text);
}

bool EncoderTakesSize(int width, int height, const std::string& what, std::string& error) {
    // Only 0x0 passes as unknown; 0x600 goes on to the side limits and is refused.
    if (width == 0 && height == 0) return true;
    // Rounds each side up to whole blocks: 1920x1080 gives 120 * 68 = 8160. The widening comes
    // before the + 15, so a side near INT_MAX cannot overflow ahead of the range test.
    const long long macroblocks =
        (static_cast<long long>(width) + 15) / 16 * ((static_cast<long long>(height) + 15) / 16);
    if (width >= kEncoderMinSide && height >= kEncoderMinSide && width <= kEncoderMaxSide &&
        height <= kEncoderMaxSide && macroblocks <= kEncoderMaxMacroblocks)
        return true;
    error = what + " is " + std::to_string(width) + "x" + std::to_string(height) +
            "; the H.264 encoder takes sides from " + std::to_string(kEncoderMinSide) + " to " +
            std::to_string(kEncoderMaxSide) + " pixels and at most " +
            std::to_string(kEncoderMaxMacroblocks) +
            " macroblocks of 16x16 pixels (4096x2304 or 3840x2400 at most, say)";
    return false;
}

}  // namespace vantrel::tools
