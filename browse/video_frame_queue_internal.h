#pragma once
#include <cstdint>
#include <list>
#include <memory>

#include "platform/event.h"
#include "platform/mutex.h"

// The first-in, first-out list of whole reassembled frames between the thread
// that calls OnData (producer) and the render thread (the one consumer).
// Each item holds a private copy of the frame's bytes and of a small side record.
// The queue itself has no size limit; the engine bounds it by GetByteCount.

// Slot order is part of the design: destructor, Push, Pop, GetCount, Reset,
// Stop, Clear, then the render thread's WaitForFrame and TryPop and the byte
// count.
class IVideoFrameQueue {
public:
    virtual ~IVideoFrameQueue() = default;

    // Copies `length` bytes of `data` and `extraLength` bytes of `extra` into a
    // new item at the tail. 1 queued; 0 refused (null data, length not positive,
    // extra and extraLength not given together, negative extraLength, no memory).
    // A stopped queue still takes frames. Any thread.
    virtual int Push(const void* data, int length, const void* extra, int extraLength) = 0;

    // Takes the oldest item, waiting without a time limit while the queue is
    // empty. Copies min(frame length, capacity) bytes to `buffer` and stores the
    // count at *outLength; with a non-null `extraBuffer` likewise for the side
    // record (else *outExtraLength is not touched). Bytes beyond the capacities
    // are lost. 1 taken; 0 when `buffer` is null (at once) or the queue is, or
    // becomes, stopped. One consumer thread only: Stop releases one waiter.
    virtual int Pop(void* buffer, int capacity, int* outLength, void* extraBuffer,
                    int extraCapacity, int* outExtraLength) = 0;

    virtual int GetCount() = 0;
    // Back to running: clears the stop flag and drops a pending wake-up. Items stay.
    virtual void Reset() = 0;
    // Stopped: a waiting Pop wakes and returns 0, later ones return 0 at once. Items stay.
    virtual void Stop() = 0;
    // Discards every item; the stop flag and the wake-up are not touched.
    virtual void Clear() = 0;

    // Waits up to `timeoutMs` (kWaitInfinite: no limit) for an item. 1 when an
    // item is queued on return; 0 when the queue is, or becomes, stopped, the
    // time ran out, or the wake-up found the list empty again. Takes nothing:
    // the consumer waits here without its own locks and takes the item with
    // TryPop, which never waits. One consumer thread only.
    virtual int WaitForFrame(std::uint32_t timeoutMs) = 0;
    // As Pop, but 0 at once when the list is empty.
    virtual int TryPop(void* buffer, int capacity, int* outLength, void* extraBuffer,
                       int extraCapacity, int* outExtraLength) = 0;
    // Frame bytes queued (side records not counted).
    virtual std::uint64_t GetByteCount() = 0;
};

struct FrameQueueItem {
    std::unique_ptr<unsigned char[]>
        pData;          // nDataLen frame bytes, then nExtraLen side-record bytes
    int nDataLen = 0;   // at least 1
    int nExtraLen = 0;  // 0 when the item has no side record
};

class CVideoFrameQueue final : public IVideoFrameQueue {
public:
    // Null when the queue's event cannot be created.
    static std::unique_ptr<CVideoFrameQueue> Create();
    ~CVideoFrameQueue() override;

    int Push(const void* data, int length, const void* extra, int extraLength) override;
    int Pop(void* buffer, int capacity, int* outLength, void* extraBuffer, int extraCapacity,
            int* outExtraLength) override;
    int GetCount() override;
    void Reset() override;
    void Stop() override;
    void Clear() override;
    int WaitForFrame(std::uint32_t timeoutMs) override;
    int TryPop(void* buffer, int capacity, int* outLength, void* extraBuffer, int extraCapacity,
               int* outExtraLength) override;
    std::uint64_t GetByteCount() override;

private:
    explicit CVideoFrameQueue(std::unique_ptr<vantrel::platform::Event> event);
    // Takes the oldest item; the caller holds m_hMutex and the list is not empty.
    void TakeFront(void* buffer, int capacity, int* outLength, void* extraBuffer, int extraCapacity,
                   int* outExtraLength);

    std::list<std::unique_ptr<FrameQueueItem>> m_list;  // Guarded by m_hMutex. Oldest first.
    // Auto-reset; signalled by Push and Stop, waited for with m_hMutex released.
    std::unique_ptr<vantrel::platform::Event> m_pEvent;
    vantrel::platform::Mutex m_hMutex;
    int m_bStop = 0;             // Guarded by m_hMutex.
    std::uint64_t m_nBytes = 0;  // Guarded by m_hMutex. Sum of the items' nDataLen.
};
