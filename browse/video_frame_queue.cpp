/*
 * Passes frames from a producer to one consumer through a list under a mutex, with an event to
 * wake the consumer. Push copies a frame to the tail and signals; Pop, or WaitForFrame and then
 * TryPop, takes from the head through TakeFront. Results depend on the stop flag and the list,
 * both read under the mutex; the event only prompts another look.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "browse/video_frame_queue_internal.h"

using vantrel::platform::Event;

std::unique_ptr<CVideoFrameQueue> CVideoFrameQueue::Create() {
    std::unique_ptr<Event> event = vantrel::platform::CreateEvent(Event::Mode::kAutoReset, false);
    if (!event) return nullptr;
    // The constructor is private, so std::make_unique cannot call it. A failed allocation gives
    // null, like a failed event.
    return std::unique_ptr<CVideoFrameQueue>(new (std::nothrow) CVideoFrameQueue(std::move(event)));
}

CVideoFrameQueue::CVideoFrameQueue(std::unique_ptr<Event> event) : m_pEvent(std::move(event)) {}

CVideoFrameQueue::~CVideoFrameQueue() {
    std::lock_guard<vantrel::platform::Mutex> lock(m_hMutex);
    m_list.clear();
}

int CVideoFrameQueue::Push(const void* data, int length, const void* extra, int extraLength) {
    if (data == nullptr || length <= 0) return 0;
    if (extraLength < 0 || (extra != nullptr) != (extraLength != 0)) return 0;

    std::unique_ptr<FrameQueueItem> item(new (std::nothrow) FrameQueueItem);
    if (!item) return 0;
    // Widened before adding: two lengths near 2147483647 would overflow an int.
    const std::size_t total =
        static_cast<std::size_t>(length) + static_cast<std::size_t>(extraLength);
    item->pData.reset(new (std::nothrow) unsigned char[total]);
    if (!item->pData) return 0;
    std::memcpy(item->pData.get(), data, static_cast<std::size_t>(length));
    if (extraLength > 0)
        std::memcpy(item->pData.get() + length, extra, static_cast<std::size_t>(extraLength));
    item->nDataLen = length;
    item->nExtraLen = extraLength;

    std::lock_guard<vantrel::platform::Mutex> lock(m_hMutex);
    try {
        m_list.push_back(std::move(item));
        // Counted only once push_back has succeeded, so a bad_alloc leaves the total matching the
        // list.
        m_nBytes += static_cast<std::uint64_t>(length);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    m_pEvent->Set();
    return 1;
}

int CVideoFrameQueue::Pop(void* buffer, int capacity, int* outLength, void* extraBuffer,
                          int extraCapacity, int* outExtraLength) {
    if (buffer == nullptr) return 0;

    std::unique_lock<vantrel::platform::Mutex> lock(m_hMutex);
    if (m_bStop) return 0;
    // The mutex is released for the wait, or Push and Stop could never get in. A signal set
    // between unlock and Wait is kept by the event, and one left by an already taken frame is why
    // the list is tested again.
    while (m_list.empty()) {
        lock.unlock();
        m_pEvent->Wait(vantrel::platform::kWaitInfinite);
        lock.lock();
        if (m_bStop) return 0;
    }
    TakeFront(buffer, capacity, outLength, extraBuffer, extraCapacity, outExtraLength);
    return 1;
}

int CVideoFrameQueue::TryPop(void* buffer, int capacity, int* outLength, void* extraBuffer,
                             int extraCapacity, int* outExtraLength) {
    if (buffer == nullptr) return 0;
    std::lock_guard<vantrel::platform::Mutex> lock(m_hMutex);
    if (m_bStop || m_list.empty()) return 0;
    TakeFront(buffer, capacity, outLength, extraBuffer, extraCapacity, outExtraLength);
    return 1;
}

int CVideoFrameQueue::WaitForFrame(std::uint32_t timeoutMs) {
    std::unique_lock<vantrel::platform::Mutex> lock(m_hMutex);
    if (m_bStop) return 0;
    if (!m_list.empty()) return 1;
    lock.unlock();
    m_pEvent->Wait(timeoutMs);
    lock.lock();
    // There is one wait and no loop, so a leftover signal can end the call with 0 before the
    // timeout.
    return m_bStop == 0 && !m_list.empty() ? 1 : 0;
}

std::uint64_t CVideoFrameQueue::GetByteCount() {
    std::lock_guard<vantrel::platform::Mutex> lock(m_hMutex);
    return m_nBytes;
}

void CVideoFrameQueue::TakeFront(void* buffer, int capacity, int* outLength, void* extraBuffer,
                                 int extraCapacity, int* outExtraLength) {
    std::unique_ptr<FrameQueueItem> item = std::move(m_list.front());
    m_list.pop_front();
    // Subtracts the whole frame length, as Push added it: a 5000-byte frame cut to 4096 still
    // lowers the total by 5000.
    m_nBytes -= static_cast<std::uint64_t>(item->nDataLen);
    // A negative capacity clamps to 0, so the frame is dropped with a count of 0.
    const int count = std::clamp(capacity, 0, item->nDataLen);
    std::memcpy(buffer, item->pData.get(), static_cast<std::size_t>(count));
    if (outLength) *outLength = count;
    if (extraBuffer != nullptr) {
        const int extraCount = std::clamp(extraCapacity, 0, item->nExtraLen);
        std::memcpy(extraBuffer, item->pData.get() + item->nDataLen,
                    static_cast<std::size_t>(extraCount));
        if (outExtraLength) *outExtraLength = extraCount;
    }
}

int CVideoFrameQueue::GetCount() {
    std::lock_guard<vantrel::platform::Mutex> lock(m_hMutex);
    return static_cast<int>(m_list.size());
}

void CVideoFrameQueue::Reset() {
    std::lock_guard<vantrel::platform::Mutex> lock(m_hMutex);
    m_bStop = 0;
    m_pEvent->Reset();
}

void CVideoFrameQueue::Stop() {
    std::lock_guard<vantrel::platform::Mutex> lock(m_hMutex);
    // Set before the signal and under the mutex, so the woken consumer sees the flag.
    m_bStop = 1;
    m_pEvent->Set();
}

void CVideoFrameQueue::Clear() {
    std::lock_guard<vantrel::platform::Mutex> lock(m_hMutex);
    m_list.clear();
    m_nBytes = 0;
}
