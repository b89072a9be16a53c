#pragma once
#include <cstdint>

#include "util/h/RtString.h"
#include "util/h/vantrel_export.h"

// Result codes of the message block.
enum : int {
    RT_OK = 0,
    RT_ERROR_NO_SPACE = 10005,      // Write: the bytes do not fit in the free space
    RT_ERROR_PARTIAL_DATA = 10007,  // Read: fewer unread bytes than asked for
    RT_ERROR_INVALID_ARG = 10008,   // null pointer with a nonzero count
    RT_ERROR_STEP_REFUSED = 10009,  // a pointer step past the end
};

// A reference-counted buffer shared by message blocks. The count changes only
// through interlocked increment and decrement; whoever drops the last reference
// calls DestroySelf (virtual slot 1). Blocks live on the heap only.
class VANTREL_API CRtDataBlock {
public:
    // A block that owns a fresh zeroed buffer of `capacity` bytes; null when the
    // allocation fails. The caller holds no reference until it attaches it.
    static CRtDataBlock* Create(std::uint32_t capacity);
    // A block over `capacity` bytes at `buffer` that it does not own; the bytes
    // must outlive every message block attached to it. Null when out of memory.
    static CRtDataBlock* Wrap(char* buffer, std::uint32_t capacity);

    CRtDataBlock(const CRtDataBlock&) = delete;
    CRtDataBlock& operator=(const CRtDataBlock&) = delete;

    virtual int Reserved();      // slot 0: unused, returns 0
    virtual void DestroySelf();  // slot 1: destroys the block

    std::int32_t AddReference();      // returns the new count
    std::int32_t ReleaseReference();  // returns the new count; destroys at 0
    std::int32_t GetReferenceCount() const;
    std::uint32_t GetCapacity() const { return m_nCapacity; }
    char* GetBasePtr() const { return m_pBuffer; }

protected:
    CRtDataBlock(char* buffer, std::uint32_t capacity, bool owned);
    virtual ~CRtDataBlock();

    std::int32_t m_nReference;  // changed only by interlocked operations
    std::uint32_t m_nCapacity;
    char* m_pBuffer;
    bool m_bOwned;
};

// The framework's byte buffer: a chain of blocks, each with read and write
// positions over an attached CRtDataBlock. Invariant of every block:
// m_pBeginPtr <= m_pReadPtr <= m_pWritePtr <= m_pEndPtr.
//
// Write appends to the last block of the chain and never grows it: a write
// that does not fit in that block's free space fails with RT_ERROR_NO_SPACE and
// writes nothing. Read consumes across the chain and is bounds-checked against
// the unread bytes, whatever the content. A message block has no lock; one
// thread uses it at a time. The lock bits of m_Flags are recorded for the
// framework; the block's own operations do not consult them.
//
// The fields keep the framework's order (the exported pointer members rely on
// it); do not reorder them.
class VANTREL_API CRtMessageBlock {
public:
    enum : std::uint32_t {
        DONT_DELETE = 1,       // flag of the constructor: `data` is not owned
        READ_LOCKED = 0x100,   // set by LockReading
        WRITE_LOCKED = 0x200,  // set by LockWriting
    };

    // (size, nullptr, 0, 0): an empty writable block with room for `size` bytes.
    // (len, data, DONT_DELETE, len): a read view whose unread content is the `len`
    // bytes at `data`, which stay the caller's and must outlive the block; no
    // room to write (a view never spans more than min(size, len) bytes, so
    // nothing can write into the caller's bytes).
    // (size, data, 0, len): an owned buffer of `size` bytes holding a copy of
    // the first min(size, len) bytes at `data` (zeros when `data` is null).
    // If the buffer cannot be allocated the block is empty with no room (every
    // Write then fails).
    CRtMessageBlock(std::uint32_t size, const char* data, std::uint32_t flags,
                    std::uint32_t length);
    ~CRtMessageBlock();  // releases the attached data block and frees the chain
    CRtMessageBlock(const CRtMessageBlock&) = delete;
    CRtMessageBlock& operator=(const CRtMessageBlock&) = delete;

    // Appends `n` bytes: 0 when they fit, else RT_ERROR_NO_SPACE and nothing is
    // written. `written` (may be null) receives the count written.
    int Write(const void* src, std::uint32_t n, std::uint32_t* written);
    // Copies `n` unread bytes of the chain to `dst`: 0 when all `n` were there,
    // else RT_ERROR_PARTIAL_DATA and nothing is copied or consumed. With a nonzero
    // `advance` the bytes are consumed. `read` (may be null) receives the count
    // copied.
    int Read(void* dst, std::uint32_t n, std::uint32_t* read, int advance);
    // Unread bytes in this block and its chain.
    std::uint32_t GetChainedLength() const;
    // All unread bytes of the chain as one string; nothing is consumed.
    CRtString FlattenChained() const;
    // Appends the chain `next` (owned from then on) at the end of this chain.
    // Null, or a block already in this chain, is ignored.
    void Append(CRtMessageBlock* next);

    // The top-level members act on this block alone, not its chain. They are
    // out of line so that the library exports them.
    CRtMessageBlock* GetNext();
    const char* GetTopLevelReadPtr() const;
    char* GetTopLevelWritePtr() const;
    std::uint32_t GetTopLevelLength() const;  // m_pWritePtr - m_pReadPtr
    std::uint32_t GetTopLevelSpace() const;   // m_pEndPtr - m_pWritePtr
    // Each refuses a step past the end with 10009 and one level-0 assertion
    // line, and leaves the pointers unchanged.
    int AdvanceTopLevelWritePtr(std::uint32_t aStep);
    int AdvanceTopLevelReadPtr(std::uint32_t aStep);
    void LockReading();  // plain read-modify-write of m_Flags
    void LockWriting();
    std::uint32_t GetFlags() const { return m_Flags; }
    CRtDataBlock* GetDataBlock() const { return m_pDataBlock; }

private:
    friend class CRtMessageBlockTestAccess;
    // Attaches `block` (taking a reference before the old one is dropped) and
    // rewinds all four pointers to its buffer; null detaches and nulls them.
    void Reset(CRtDataBlock* block);

    CRtMessageBlock* m_pNext = nullptr;
    CRtDataBlock* m_pDataBlock = nullptr;
    char* m_pReadPtr = nullptr;
    char* m_pWritePtr = nullptr;
    std::uint32_t m_nReserved = 0;
    char* m_pBeginPtr = nullptr;
    char* m_pEndPtr = nullptr;
    std::uint32_t m_Flags = 0;
};
