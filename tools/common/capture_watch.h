#pragma once
#include <cstdint>
#include <string>

#include "tools/common/capture_choice.h"
#include "tools/common/console.h"

// Notices when sharing has stopped producing messages because the capture
// source or the encoder fails, and when it produces again. The engine keeps
// trying on its own and logs a failure once per streak; a tool asks this watch
// on its main thread and tells its user (and its viewers) one line each way.
namespace vantrel::tools {

// How long a failure must last before it is reported.
constexpr std::uint64_t kCaptureFailureReportUs = 1000000;

class CaptureWatch {
public:
    enum class Change { kNone, kStopped, kResumed };

    // `lastMessageUs`: when the sharing engine last handed out a message (0:
    // never); `failure`: the newest sharing-side failure line. kStopped once
    // a failure is kCaptureFailureReportUs old with no message since it;
    // kResumed at the first message after that. Main thread only.
    Change Check(std::uint64_t nowUs, std::uint64_t lastMessageUs, const EngineFailure& failure);
    bool Stopped() const { return m_bStopped; }
    // The line for the user: "capture failed for more than 1 s: <reason>",
    // or "capture resumed".
    std::string Line(Change change) const;

private:
    bool m_bStopped = false;
    std::uint64_t m_nReportedFailureUs = 0;  // the failure reported as kStopped
    std::string m_strReason;
};

// The line a tool prints when VEShareBegin refuses: what could not be
// captured, and the engine's own reason when it logged one.
std::string StartFailureLine(const CaptureChoice& capture, bool engineLogShown);

}  // namespace vantrel::tools
