#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "browse/video_frame_queue_internal.h"

// A frame queue around a real one that can hold its consumer at one point:
// after Hold(), the next WaitForFrame that finds a frame stops there, before
// the consumer can take it, until Let(). The consumer then holds none of the
// engine's locks, so a test can run other calls meanwhile.
namespace vantrel::testing {

class HeldFrameQueue final : public IVideoFrameQueue {
public:
    explicit HeldFrameQueue(std::unique_ptr<IVideoFrameQueue> inner) : m_pInner(std::move(inner)) {}

    void Hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHold = true;
        m_bHeld = false;
    }
    // true once the consumer stopped at the hold point.
    bool WaitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_bHeld; });
    }
    void Let() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHold = false;
        m_changed.notify_all();
    }

    int Push(const void* data, int length, const void* extra, int extraLength) override {
        return m_pInner->Push(data, length, extra, extraLength);
    }
    int Pop(void* buffer, int capacity, int* outLength, void* extraBuffer, int extraCapacity,
            int* outExtraLength) override {
        return m_pInner->Pop(buffer, capacity, outLength, extraBuffer, extraCapacity,
                             outExtraLength);
    }
    int GetCount() override { return m_pInner->GetCount(); }
    void Reset() override { m_pInner->Reset(); }
    void Stop() override { m_pInner->Stop(); }
    void Clear() override { m_pInner->Clear(); }
    int WaitForFrame(std::uint32_t timeoutMs) override {
        const int result = m_pInner->WaitForFrame(timeoutMs);
        if (result != 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_bHold) {
                m_bHeld = true;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return !m_bHold; });
            }
        }
        return result;
    }
    int TryPop(void* buffer, int capacity, int* outLength, void* extraBuffer, int extraCapacity,
               int* outExtraLength) override {
        return m_pInner->TryPop(buffer, capacity, outLength, extraBuffer, extraCapacity,
                                outExtraLength);
    }
    std::uint64_t GetByteCount() override { return m_pInner->GetByteCount(); }

private:
    std::unique_ptr<IVideoFrameQueue> m_pInner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bHold = false;  // Guarded by m_mutex.
    bool m_bHeld = false;  // Guarded by m_mutex.
};

}  // namespace vantrel::testing
