#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Records every log line while it lives (it installs itself as the log's sink
// and restores the default sink when destroyed). Thread-safe.
namespace vantrel::testing {

struct LogLine {
    int level;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // Only the texts, in order.
    std::vector<std::string> Texts() const;
    // Texts of lines at `level` only.
    std::vector<std::string> Texts(int level) const;
    void Clear();
    // Number of lines whose text starts with `prefix`.
    int Count(const std::string& prefix) const;
    // Waits until a line starting with `prefix` has been written `count` times.
    bool WaitFor(const std::string& prefix, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    static void OnLine(void* context, int level, const char* text);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<LogLine> m_lines;  // Guarded by m_mutex.
};

}  // namespace vantrel::testing
