#pragma once
#include <cstdint>
#include <string>

// What the programs write on stderr: the engine log, the one live status line
// and notes. One lock keeps their lines apart.
namespace vantrel::tools {

// Told, on the thread that logged it, of each engine line that changed what
// LastEngineFailure or LastSharingEvents return, so that a program waiting
// for events can look at once.
struct EngineEventHook {
    void (*notify)(void* context) = nullptr;
    void* context = nullptr;
};

// The engines log through CRtLog. `show` false drops their lines; true writes
// them to stderr, each on its own line (clearing the status line first).
// `hook`, if given, must stay valid until the next ShowEngineLog call.
void ShowEngineLog(bool show, const EngineEventHook* hook = nullptr);

// The newest line from the sharing side of the engine (capture source or
// sharing engine) that reports a failure, kept whether or not the log is shown.
struct EngineFailure {
    std::string text;        // empty: none yet
    std::uint64_t atUs = 0;  // NowUs() when it was logged
};
// Any thread.
EngineFailure LastEngineFailure();

// What the engine's log says about a running share besides failures, kept
// whether or not the log is shown: the machine-load rule ("CVideoShare::Cpu is
// Busy, we change FrameRate to 1" and "... is not Busy ...") and a source that
// stopped giving pictures (a closed or unmapped window, a removed monitor).
struct SharingEvents {
    bool loadLimited = false;        // the share is held at 1 picture a second
    std::uint64_t sourceGoneUs = 0;  // NowUs() of the newest such line; 0: none
    std::string sourceGone;          // that line without its "X11Window::" prefix
};
// Any thread.
SharingEvents LastSharingEvents();

// One line that is rewritten in place on a terminal. When stderr is not a
// terminal it writes a plain line at most every `plainIntervalUs`. Thread-safe.
class StatusLine {
public:
    explicit StatusLine(bool enabled, std::uint64_t plainIntervalUs = 1000000);
    void Update(const std::string& text);
    // Ends the live line (a newline on a terminal) so that other output follows.
    void Finish();

private:
    const bool m_bEnabled;
    const bool m_bTty;
    const std::uint64_t m_nIntervalUs;
    std::uint64_t m_nLastPlainUs = 0;  // Guarded by the stderr lock.
    bool m_bLive = false;              // Guarded by the stderr lock.
};

// Prints "<program>: <text>" on stderr, clearing a live status line first.
void Note(const char* program, const std::string& text);

}  // namespace vantrel::tools
