#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "share/IVideoEngineShare.h"

// Test helper: the caller's data sink, recording every message the sharing
// engine sends. Any thread; the engine may call it on the caller's and the
// capture thread at once.
namespace vantrel::testing {

struct SentMessage {
    bool info;  // OnShareInfo, else OnShareData
    int channelType;
    std::vector<unsigned char> bytes;
};

class RecordingDataSink final : public IVideoShareDataSink {
public:
    int OnShareInfo(int channelType, std::uint32_t length, const char* data) override {
        return Record(true, channelType, length, data);
    }
    int OnShareData(int channelType, std::uint32_t length, const char* data) override {
        return Record(false, channelType, length, data);
    }

    std::vector<SentMessage> Messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
        m_nFrames = 0;
    }
    // Frames completed so far: fragments whose index is the last of their count.
    int Frames() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nFrames;
    }
    bool WaitForFrames(int count, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_nFrames >= count; });
    }

private:
    int Record(bool info, int channelType, std::uint32_t length, const char* data) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(
            {info, channelType, std::vector<unsigned char>(bytes, bytes + length)});
        if (!info && length >= 10 && bytes[9] + 1 == bytes[8]) ++m_nFrames;
        m_changed.notify_all();
        return 0;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SentMessage> m_messages;  // Guarded by m_mutex.
    int m_nFrames = 0;                    // Guarded by m_mutex.
};

}  // namespace vantrel::testing
