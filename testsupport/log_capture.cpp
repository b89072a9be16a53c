/*
 * Collects log lines by registering a static callback with the log, passing the object itself as
 * context. OnLine appends each line under the mutex and then signals, which lets WaitFor sleep
 * until enough matching lines exist. The readers return copies, so their results stay valid while
 * logging goes on.
 */
#include "testsupport/log_capture.h"

#include "util/h/RtLog.h"

namespace vantrel::testing {

LogCapture::LogCapture() {
    CRtLog::Instance()->SetSink(&LogCapture::OnLine, this);
}

LogCapture::~LogCapture() {
    CRtLog::Instance()->SetSink(nullptr, nullptr);
}

void LogCapture::OnLine(void* context, int level, const char* text) {
    auto* self = static_cast<LogCapture*>(context);
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.push_back({level, text});
    }
    self->m_changed.notify_all();
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::Texts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> texts;
    for (const auto& line : m_lines) texts.push_back(line.text);
    return texts;
}

// Matches the level exactly; lines of other levels, higher or lower, are left out.
std::vector<std::string> LogCapture::Texts(int level) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> texts;
    for (const auto& line : m_lines)
        if (line.level == level) texts.push_back(line.text);
    return texts;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

// An empty prefix counts every line.
int LogCapture::Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& line : m_lines)
        if (line.text.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

bool LogCapture::WaitFor(const std::string& prefix, int count,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Recounts from the first stored line on each wakeup, so lines logged before the wait count
    // too, unless Clear removed them.
    return m_changed.wait_for(lock, timeout, [&] {
        int n = 0;
        for (const auto& line : m_lines)
            if (line.text.compare(0, prefix.size(), prefix) == 0) ++n;
        return n >= count;
    });
}

}  // namespace vantrel::testing
