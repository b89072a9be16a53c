#pragma once
#include <cstdint>
#include <string>

#include "tools/common/capture_choice.h"
#include "tools/common/console.h"

// Notices when sharing has stopped giving pictures because the capture
// source went away (a closed or unmapped window, a removed monitor: told at
// once) or fails (a lost X server, an ended portal stream, the encoder: told
// once the failure is kCaptureFailureReportUs old), and when pictures really
// come again: an encoded frame after the event, not a screen-info message a
// key-frame request brings. A tool asks this watch on its main thread and
// tells its user (and its viewers) one line each way. Also follows the
// machine-load rule.
namespace vantrel::tools {

// How long a failure must last before it is reported.
constexpr std::uint64_t kCaptureFailureReportUs = 1000000;

// The sender notes that end a condition a viewer shows in its status line.
constexpr const char* kNoteCaptureResumed = "capture resumed";
constexpr const char* kNoteLoadNormalPrefix = "the machine's load is normal again";
// The start line of a share, in a note: "sharing <what>".
constexpr const char* kNoteSharingPrefix = "sharing ";
// Whether a sender note ends a condition (resumed, load normal) or only says
// what is shared, so a viewer no longer shows a condition.
bool NoteEndsCondition(const std::string& note);

class CaptureWatch {
public:
    enum class Change { kNone, kStopped, kResumed };

    // `lastFrameUs`: when the sharing engine last handed out a piece of an
    // encoded frame (0: never); `failure`: the newest sharing-side failure
    // line; `events`: the source-gone line. kStopped at once for a source that
    // went away after the last frame, or once a failure is
    // kCaptureFailureReportUs old with no frame since it; kResumed at the
    // first frame after that. Main thread only.
    Change Check(std::uint64_t nowUs, std::uint64_t lastFrameUs, const EngineFailure& failure,
                 const SharingEvents& events = {});
    bool Stopped() const { return m_bStopped; }
    // When Check, given the same lastFrameUs and failure, would report
    // kStopped for that failure; 0 when nothing but a new frame, failure or
    // event can change what it says. Lets a caller sleep until then.
    std::uint64_t FailureDueUs(std::uint64_t lastFrameUs, const EngineFailure& failure) const;
    // While Stopped: when the source went away or began to fail.
    std::uint64_t StoppedSinceUs() const { return m_nReportedUs; }
    // The line for the user: "capture failed for more than 1 s: <reason>",
    // "the shared source is gone: <reason>", or "capture resumed".
    std::string Line(Change change) const;
    // What stopped the capture, while Stopped.
    const std::string& Reason() const { return m_strReason; }

private:
    bool m_bStopped = false;
    bool m_bGone = false;             // stopped by a source-gone line
    std::uint64_t m_nReportedUs = 0;  // the failure or gone line reported as kStopped
    std::uint64_t m_nLastGoneUs = 0;  // the newest gone line handled
    std::uint64_t m_nLastFailureUs = 0;
    std::string m_strReason;
};

// The load rule: the engine holds the share at 1 picture a second while the
// machine is busy. Main thread only.
class LoadWatch {
public:
    enum class Change { kNone, kLimited, kNormal };
    Change Check(const SharingEvents& events);
    bool Limited() const { return m_bLimited; }
    // The line for the user and the viewers; `frameRate` is the rate asked for.
    static std::string Line(Change change, int frameRate, const char* program);

private:
    bool m_bLimited = false;
};

// The line a tool prints when VEShareBegin refuses: what could not be
// captured, and the engine's own reason when it logged one.
std::string StartFailureLine(const CaptureChoice& capture, bool engineLogShown);

// What the H.264 encoder takes (contracts/IRtFaldeno.h): sides from 15 to
// 8688 pixels and at most 36864 macroblocks of 16x16 pixels.
constexpr int kEncoderMinSide = 15;
constexpr int kEncoderMaxSide = 8688;
constexpr int kEncoderMaxMacroblocks = 36864;
// true when the encoder takes a picture of width x height; else false with
// `error` saying "<what> is WxH; ..." and the limits. A size of 0 (not known
// yet) passes.
bool EncoderTakesSize(int width, int height, const std::string& what, std::string& error);

}  // namespace vantrel::tools
