/*
 * Sends engine log lines, notes and the status line to stderr under one mutex, and picks failures
 * and sharing events out of the engine's lines as they pass. ShowEngineLog installs one of two
 * sinks; both go through RememberFailureLocked, so LastEngineFailure and LastSharingEvents work
 * whether or not the log is shown. These two return copies made under the mutex, and the state
 * behind them is shared by the whole process.
 */
#include "tools/common/console.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string_view>

#include "tools/common/clock.h"
#include "util/h/RtLog.h"

namespace vantrel::tools {

namespace {
std::mutex s_csOutput;        // keeps the status line and other stderr lines apart
// True while the cursor stands at the end of an unfinished status line, which other output must
// first erase or end.
bool s_bStatusLive = false;   // Guarded by s_csOutput.
EngineFailure s_LastFailure;  // Guarded by s_csOutput.
SharingEvents s_Events;       // Guarded by s_csOutput.

// Called with s_csOutput held; whether s_Events changed.
bool RememberEventLocked(std::string_view line) {
    if (line.rfind("CVideoShare::Cpu is Busy", 0) == 0) {
        s_Events.loadLimited = true;
        return true;
    }
    if (line.rfind("CVideoShare::Cpu is not Busy", 0) == 0) {
        s_Events.loadLimited = false;
        return true;
    }
    for (const std::string_view prefix : {"X11Window::", "X11Screen::"}) {
        if (line.rfind(prefix, 0) != 0) continue;
        // A window or screen line without either phrase leaves the earlier event as it was.
        if (line.find("no more pictures") == std::string_view::npos &&
            line.find("no pictures until") == std::string_view::npos)
            return false;
        s_Events.sourceGone = std::string(line.substr(prefix.size()));
        s_Events.sourceGoneUs = NowUs();
        return true;
    }
    return false;
}

// Called with s_csOutput held; whether the failure or the events changed.
bool RememberFailureLocked(const char* text) {
    const std::string_view line(text);
    // A line can be an event without being a failure, so this result is returned wherever no
    // failure is stored.
    const bool event = RememberEventLocked(line);
    const bool sharingSide =
        line.rfind("CRecorderVideoSource::", 0) == 0 || line.rfind("CVideoShare::", 0) == 0;
    if (!sharingSide || (line.find("Failed") == std::string_view::npos &&
                         line.find("failed") == std::string_view::npos))
        return event;
    // The sharing engine's "Data Source ... Failed!" follows the source's own
    // line, which says why; keep that one.
    const std::uint64_t now = NowUs();
    // With a source line at 5000000 and this one at 5000200, the first text and time stay. Once
    // the source line is 1000000 us old, this one replaces it.
    if (line.rfind("CVideoShare::Data Source", 0) == 0 &&
        s_LastFailure.text.rfind("CRecorderVideoSource::", 0) == 0 &&
        now - s_LastFailure.atUs < 1000000)
        return event;
    s_LastFailure.text = text;
    s_LastFailure.atUs = now;
    return true;
}

// After the lock is let go: the hook may take locks of its own.
void Notify(void* hook, bool changed) {
    if (!changed || hook == nullptr) return;
    const auto* h = static_cast<const EngineEventHook*>(hook);
    if (h->notify != nullptr) h->notify(h->context);
}

void ClearLiveLocked() {
    if (s_bStatusLive) {
        // Goes back to the first column and erases to the end of the line.
        std::fputs("\r\033[K", stderr);
        s_bStatusLive = false;
    }
}

void EngineLogToStderr(void* hook, int level, const char* text) {
    bool changed = false;
    {
        std::lock_guard lock(s_csOutput);
        changed = RememberFailureLocked(text);
        ClearLiveLocked();
        std::fprintf(stderr, "[engine %d] %s\n", level, text);
    }
    // The block above has released s_csOutput, which is not recursive; a hook that calls
    // LastEngineFailure or Note under it would deadlock.
    Notify(hook, changed);
}

void EngineLogDrop(void* hook, int, const char* text) {
    bool changed = false;
    {
        std::lock_guard lock(s_csOutput);
        changed = RememberFailureLocked(text);
    }
    Notify(hook, changed);
}
}  // namespace

EngineFailure LastEngineFailure() {
    std::lock_guard lock(s_csOutput);
    return s_LastFailure;
}

SharingEvents LastSharingEvents() {
    std::lock_guard lock(s_csOutput);
    return s_Events;
}

void ShowEngineLog(bool show, const EngineEventHook* hook) {
    // The cast only fits the hook to the sink's untyped pointer; Notify turns it back to const and
    // does not write to it.
    CRtLog::Instance()->SetSink(show ? EngineLogToStderr : EngineLogDrop,
                                const_cast<EngineEventHook*>(hook));
}

StatusLine::StatusLine(bool enabled, std::uint64_t plainIntervalUs)
    : m_bEnabled(enabled), m_bTty(isatty(STDERR_FILENO) == 1), m_nIntervalUs(plainIntervalUs) {}

void StatusLine::Update(const std::string& text) {
    if (!m_bEnabled) return;
    std::lock_guard lock(s_csOutput);
    if (m_bTty) {
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        std::fflush(stderr);
        s_bStatusLive = true;
        m_bLive = true;
        return;
    }
    const std::uint64_t now = NowUs();
    // 0 means nothing written yet, so the first text goes out at once; a text that comes too early
    // is dropped, not queued.
    if (m_nLastPlainUs != 0 && now - m_nLastPlainUs < m_nIntervalUs) return;
    m_nLastPlainUs = now;
    std::fprintf(stderr, "%s\n", text.c_str());
}

void StatusLine::Finish() {
    std::lock_guard lock(s_csOutput);
    // Another line may have erased the status line since this object drew it; a newline then would
    // leave an empty line.
    if (m_bLive && s_bStatusLive) {
        std::fputc('\n', stderr);
        s_bStatusLive = false;
    }
    m_bLive = false;
}

void Note(const char* program, const std::string& text) {
    std::lock_guard lock(s_csOutput);
    ClearLiveLocked();
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
}

}  // namespace vantrel::tools
