#include "util/h/RtLog.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace {

void WriteToStderr(void* /*context*/, int level, const char* text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now.tv_sec);
#else
    localtime_r(&now.tv_sec, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // One fprintf per line: stdio locks the stream, so lines of several threads
    // do not interleave.
    std::fprintf(stderr, "%s.%03ld [%d] [%u] %s\n", stamp, now.tv_nsec / 1000000L, level,
                 vantrel::platform::CurrentThreadId(), text);
}

// One installed sink and the lines in progress through it.
struct SinkSlot {
    CRtLog::Sink sink;
    void* context;
    // The thread of each line in progress, one entry per line (a sink may
    // log). Guarded by SinkTable::mutex. Kept here rather than in a
    // thread_local: under mingw-w64 a thread_local goes through winpthreads'
    // key table, whose lock a process exit was seen to wait on forever after
    // many threads had logged and ended.
    std::vector<std::thread::id> writers;
};

struct SinkTable {
    std::mutex mutex;
    std::condition_variable idle;       // notified when a line through a slot ends
    std::shared_ptr<SinkSlot> current;  // Guarded by mutex.
    std::atomic<int> maxLevel{INT_MAX};
};

SinkTable& Table() {
    // Never destroyed: threads may log while the process exits.
    static SinkTable* table = [] {
        auto* t = new SinkTable;
        t->current = std::make_shared<SinkSlot>(SinkSlot{&WriteToStderr, nullptr, {}});
        return t;
    }();
    return *table;
}

// Lines of the calling thread in progress through `slot` (it is inside the
// sink, which may replace itself): SetSink must not wait for those, they cannot
// finish before it returns. Called with SinkTable::mutex held.
std::size_t LinesOfThisThread(const SinkSlot& slot) {
    return static_cast<std::size_t>(
        std::count(slot.writers.begin(), slot.writers.end(), std::this_thread::get_id()));
}

}  // namespace

CRtLog::CRtLog() : m_szFileName{} {}

CRtLog* CRtLog::Instance() {
    static CRtLog* log = new CRtLog;  // never destroyed, see Table()
    return log;
}

void CRtLog::TraceString(int level, int /*reserved*/, const char* text) {
    SinkTable& table = Table();
    if (level > table.maxLevel.load(std::memory_order_relaxed)) return;
    if (text == nullptr) text = "";

    const std::thread::id thread = std::this_thread::get_id();
    std::shared_ptr<SinkSlot> slot;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        slot = table.current;
        slot->writers.push_back(thread);
    }
    slot->sink(slot->context, level, text);
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        auto& writers = slot->writers;
        writers.erase(std::find(writers.begin(), writers.end(), thread));
    }
    table.idle.notify_all();
}

void CRtLog::SetSink(Sink sink, void* context) {
    SinkTable& table = Table();
    auto fresh = std::make_shared<SinkSlot>(
        sink != nullptr ? SinkSlot{sink, context, {}} : SinkSlot{&WriteToStderr, nullptr, {}});
    std::unique_lock<std::mutex> lock(table.mutex);
    std::shared_ptr<SinkSlot> old = std::exchange(table.current, fresh);
    const std::size_t own = LinesOfThisThread(*old);
    table.idle.wait(lock, [&] { return old->writers.size() <= own; });
}

void CRtLog::SetMaxLevel(int level) {
    Table().maxLevel.store(level, std::memory_order_relaxed);
}

const char* CRtLog::GetFileName() const {
    return m_szFileName;
}

// ---------------------------------------------------------------------------

namespace {
// Handed out by operator char* when the recorder has no buffer to point at.
char s_szEmpty[1] = {'\0'};
}  // namespace

CRtLog::CRtLogRecorder::CRtLogRecorder(char* buffer, std::uint32_t size)
    : m_pBuffer(buffer), m_nSize(buffer != nullptr ? size : 0), m_nLength(0), m_bCut(0) {
    if (m_nSize > 0) m_pBuffer[0] = '\0';
}

CRtLog::CRtLogRecorder::CRtLogRecorder(const CRtLogRecorder& other)
    : m_pBuffer(other.m_pBuffer),
      m_nSize(other.m_nSize),
      m_nLength(other.m_nLength),
      m_bCut(other.m_bCut) {}

CRtLog::CRtLogRecorder& CRtLog::CRtLogRecorder::operator=(const CRtLogRecorder& other) {
    m_pBuffer = other.m_pBuffer;
    m_nSize = other.m_nSize;
    m_nLength = other.m_nLength;
    m_bCut = other.m_bCut;
    return *this;
}

CRtLog::CRtLogRecorder::~CRtLogRecorder() = default;

void CRtLog::CRtLogRecorder::Append(const char* text, std::uint32_t length) {
    if (m_nSize == 0) {
        if (length > 0) m_bCut = 1;
        return;
    }
    assert(m_nLength < m_nSize);
    const std::uint32_t room = m_nSize - 1 - m_nLength;
    std::uint32_t n = length;
    if (n > room) {
        n = room;
        m_bCut = 1;
    }
    std::memcpy(m_pBuffer + m_nLength, text, n);
    m_nLength += n;
    m_pBuffer[m_nLength] = '\0';
}

CRtLog::CRtLogRecorder& CRtLog::CRtLogRecorder::operator<<(const char* text) {
    if (text == nullptr) text = "(null)";
    // strnlen bounds the scan: only what can still fit (plus one, to notice a
    // cut) is looked at.
    const std::size_t room = m_nSize > m_nLength ? m_nSize - m_nLength : 0;
    const std::size_t len = strnlen(text, room + 1);
    Append(text, static_cast<std::uint32_t>(len));
    return *this;
}

CRtLog::CRtLogRecorder& CRtLog::CRtLogRecorder::operator<<(int value) {
    char digits[16];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    Append(digits, static_cast<std::uint32_t>(result.ptr - digits));
    return *this;
}

CRtLog::CRtLogRecorder& CRtLog::CRtLogRecorder::operator<<(std::uint32_t value) {
    char digits[16];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    Append(digits, static_cast<std::uint32_t>(result.ptr - digits));
    return *this;
}

CRtLog::CRtLogRecorder& CRtLog::CRtLogRecorder::operator<<(std::uint16_t value) {
    return *this << static_cast<std::uint32_t>(value);
}

CRtLog::CRtLogRecorder& CRtLog::CRtLogRecorder::operator<<(const void* address) {
    char digits[2 + 2 * sizeof(void*)] = {'0', 'x'};
    auto result = std::to_chars(digits + 2, digits + sizeof digits,
                                reinterpret_cast<std::uintptr_t>(address), 16);
    Append(digits, static_cast<std::uint32_t>(result.ptr - digits));
    return *this;
}

CRtLog::CRtLogRecorder::operator char*() {
    return m_nSize > 0 ? m_pBuffer : s_szEmpty;
}
