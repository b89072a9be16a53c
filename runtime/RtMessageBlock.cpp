/*
 * Message bytes live in reference-counted CRtDataBlock buffers, and each CRtMessageBlock moves a
 * read and a write pointer through one of them. Content lies between the read and write pointers,
 * free space between the write and end pointers. Reset is where a message block changes its data
 * block, and both the constructor and the destructor go through it. Write fills the last block of
 * a chain, while Read, GetChainedLength and FlattenChained walk from the called block onward. A
 * block owns the blocks linked after it and deletes them with itself.
 */
#include "util/h/RtMessageBlock.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "platform/interlocked.h"
#include "runtime/log_line_internal.h"

using vantrel::platform::InterlockedDecrement;
using vantrel::platform::InterlockedIncrement;

// ---------------------------------------------------------------------------
// CRtDataBlock

CRtDataBlock::CRtDataBlock(char* buffer, std::uint32_t capacity, bool owned)
    : m_nReference(0), m_nCapacity(capacity), m_pBuffer(buffer), m_bOwned(owned) {}

CRtDataBlock::~CRtDataBlock() {
    if (m_bOwned) delete[] m_pBuffer;
}

// The block starts with a count of 0, so the caller has to take the first reference, as Reset
// does. A capacity of 0 still gets a one-byte buffer but is recorded as 0, which gives a valid
// base pointer and no space. Returns null when either allocation fails, and the buffer is freed if
// only the second one does.
CRtDataBlock* CRtDataBlock::Create(std::uint32_t capacity) {
    char* buffer = new (std::nothrow) char[capacity == 0 ? 1 : capacity]();
    if (buffer == nullptr) return nullptr;
    auto* block = new (std::nothrow) CRtDataBlock(buffer, capacity, true);
    if (block == nullptr) delete[] buffer;
    return block;
}

CRtDataBlock* CRtDataBlock::Wrap(char* buffer, std::uint32_t capacity) {
    return new (std::nothrow) CRtDataBlock(buffer, capacity, false);
}

int CRtDataBlock::Reserved() {
    return 0;
}

void CRtDataBlock::DestroySelf() {
    delete this;
}

std::int32_t CRtDataBlock::AddReference() {
    return InterlockedIncrement(&m_nReference);
}

// The count is kept in a local because DestroySelf may delete this object; after a return of 0 the
// caller must not touch the block again.
std::int32_t CRtDataBlock::ReleaseReference() {
    const std::int32_t count = InterlockedDecrement(&m_nReference);
    assert(count >= 0);
    if (count == 0) DestroySelf();
    return count;
}

std::int32_t CRtDataBlock::GetReferenceCount() const {
    // atomic_ref needs a non-const object, hence the cast; the value is only loaded.
    return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(m_nReference)).load();
}

// ---------------------------------------------------------------------------
// CRtMessageBlock

CRtMessageBlock::CRtMessageBlock(std::uint32_t size, const char* data, std::uint32_t flags,
                                 std::uint32_t length) {
    // DONT_DELETE without data has nothing to borrow, so that case takes the owning path below and
    // the flag is cleared.
    const bool borrowed = (flags & DONT_DELETE) != 0 && data != nullptr;
    m_Flags = flags;
    CRtDataBlock* block = nullptr;
    std::uint32_t filled = 0;
    if (borrowed) {
        // The view covers no byte beyond those the caller vouched for, and it
        // has no free space: nothing may write into the caller's bytes.
        filled = std::min(size, length);
        block = CRtDataBlock::Wrap(const_cast<char*>(data), filled);
    } else {
        m_Flags &= ~static_cast<std::uint32_t>(DONT_DELETE);
        block = CRtDataBlock::Create(size);
        if (block != nullptr) {
            filled = std::min(size, length);
            if (data != nullptr && filled > 0) std::memcpy(block->GetBasePtr(), data, filled);
        }
    }
    // If the allocation failed, block is null here and the message block ends up detached, with
    // length 0 and space 0.
    Reset(block);
    // Reset put the write pointer at the base, so this step turns the first filled bytes into
    // content. Both paths keep filled within the capacity.
    if (block != nullptr) m_pWritePtr += filled;
}

CRtMessageBlock::~CRtMessageBlock() {
    Reset(nullptr);
    // Free the chain iteratively: a long chain must not recurse this deep.
    CRtMessageBlock* next = m_pNext;
    m_pNext = nullptr;
    while (next != nullptr) {
        CRtMessageBlock* after = next->m_pNext;
        // Unlinking first means the nested destructor finds no successor. Otherwise it would
        // delete the rest of the chain itself, and this loop would then delete those blocks again.
        next->m_pNext = nullptr;
        delete next;
        next = after;
    }
}

// Passing the current block leaves the count alone and just rewinds: with capacity 32, 20 bytes
// written and 7 read, the length goes from 13 to 0 and the space from 12 to 32. Null detaches and
// sets all four pointers to null.
void CRtMessageBlock::Reset(CRtDataBlock* block) {
    if (block != m_pDataBlock) {
        // The new block gains its reference before the old one loses its, so a
        // block shared by both ends up with the same count.
        if (block != nullptr) block->AddReference();
        if (m_pDataBlock != nullptr) m_pDataBlock->ReleaseReference();
        m_pDataBlock = block;
    }
    char* base = m_pDataBlock != nullptr ? m_pDataBlock->GetBasePtr() : nullptr;
    m_pBeginPtr = base;
    m_pReadPtr = base;
    m_pWritePtr = base;
    m_pEndPtr = base != nullptr ? base + m_pDataBlock->GetCapacity() : nullptr;
}

CRtMessageBlock* CRtMessageBlock::GetNext() {
    return m_pNext;
}

const char* CRtMessageBlock::GetTopLevelReadPtr() const {
    return m_pReadPtr;
}

char* CRtMessageBlock::GetTopLevelWritePtr() const {
    return m_pWritePtr;
}

std::uint32_t CRtMessageBlock::GetTopLevelLength() const {
    return static_cast<std::uint32_t>(m_pWritePtr - m_pReadPtr);
}

// On a detached block both pointers are null and their difference is 0, so callers need no null
// test.
std::uint32_t CRtMessageBlock::GetTopLevelSpace() const {
    return static_cast<std::uint32_t>(m_pEndPtr - m_pWritePtr);
}

namespace {

// The number comes from the caller as a constant instead of __LINE__, so the logged text stays the
// same when code moves.
void LogAssertion(int line, const char* condition) {
    CRtLogLine(kRtLogLevelFault) << "../../../../../util/h\\RtMessageBlock"
                                 << ":" << line << " Assert failed: " << condition;
}

}  // namespace

// The step is compared with the room left rather than by forming the pointer
// m_pWritePtr + aStep: that pointer could lie outside the buffer (or wrap), and
// both tests agree wherever the sum is a valid address.
int CRtMessageBlock::AdvanceTopLevelWritePtr(std::uint32_t aStep) {
    // With 16 bytes of capacity and 5 written, 11 are left: a step of 11 passes and 12 is refused
    // with the pointer unmoved.
    if (aStep > GetTopLevelSpace()) {
        LogAssertion(262, "m_pWritePtr + aStep <= m_pEndPtr");
        return RT_ERROR_STEP_REFUSED;
    }
    m_pWritePtr += aStep;
    return RT_OK;
}

// The limit is this block's own content; later blocks of the chain do not count. Bytes stepped
// over are not returned to the free space.
int CRtMessageBlock::AdvanceTopLevelReadPtr(std::uint32_t aStep) {
    if (aStep > GetTopLevelLength()) {
        LogAssertion(270, "m_pWritePtr >= m_pReadPtr + aStep");
        return RT_ERROR_STEP_REFUSED;
    }
    m_pReadPtr += aStep;
    return RT_OK;
}

void CRtMessageBlock::LockReading() {
    m_Flags |= READ_LOCKED;
}

void CRtMessageBlock::LockWriting() {
    m_Flags |= WRITE_LOCKED;
}

// All or nothing: the checks come before the copy, and written is zeroed first so that every early
// return reports 0. A zero-length write succeeds even with a null src.
int CRtMessageBlock::Write(const void* src, std::uint32_t n, std::uint32_t* written) {
    if (written != nullptr) *written = 0;
    if (n == 0) return RT_OK;
    if (src == nullptr) return RT_ERROR_INVALID_ARG;
    // New bytes must follow all existing content, so free space in earlier blocks stays unused.
    CRtMessageBlock* tail = this;
    while (tail->m_pNext != nullptr) tail = tail->m_pNext;
    if (n > tail->GetTopLevelSpace()) return RT_ERROR_NO_SPACE;
    std::memcpy(tail->m_pWritePtr, src, n);
    tail->m_pWritePtr += n;
    if (written != nullptr) *written = n;
    return RT_OK;
}

int CRtMessageBlock::Read(void* dst, std::uint32_t n, std::uint32_t* read, int advance) {
    if (read != nullptr) *read = 0;
    if (n == 0) return RT_OK;
    if (dst == nullptr) return RT_ERROR_INVALID_ARG;
    // Checking the whole chain first keeps a short read from consuming anything, and guarantees
    // that the loop below reaches left == 0 before it runs out of blocks.
    if (GetChainedLength() < n) return RT_ERROR_PARTIAL_DATA;
    auto* out = static_cast<char*>(dst);
    std::uint32_t left = n;
    for (CRtMessageBlock* block = this; left > 0; block = block->m_pNext) {
        assert(block != nullptr);
        const std::uint32_t take = std::min(left, block->GetTopLevelLength());
        // An empty block is skipped; continue still moves on to the next one.
        if (take == 0) continue;
        std::memcpy(out, block->m_pReadPtr, take);
        if (advance != 0) block->m_pReadPtr += take;
        out += take;
        left -= take;
    }
    if (read != nullptr) *read = n;
    return RT_OK;
}

std::uint32_t CRtMessageBlock::GetChainedLength() const {
    // Summed in 64 bits so that adding 32-bit lengths cannot wrap before the clamp below.
    std::uint64_t total = 0;
    for (const CRtMessageBlock* block = this; block != nullptr; block = block->m_pNext)
        total += block->GetTopLevelLength();
    // A chain longer than 32 bits can count is reported as full, never wrapped.
    return total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total);
}

CRtString CRtMessageBlock::FlattenChained() const {
    CRtString out;
    out.reserve(GetChainedLength());
    for (const CRtMessageBlock* block = this; block != nullptr; block = block->m_pNext)
        if (block->GetTopLevelLength() > 0)
            out.append(block->m_pReadPtr, block->GetTopLevelLength());
    return out;
}

// Ownership passes to the chain, whose destructor uses delete, so next must come from new and must
// not be freed elsewhere. Blocks already linked behind next come along with it.
void CRtMessageBlock::Append(CRtMessageBlock* next) {
    if (next == nullptr) return;
    CRtMessageBlock* tail = this;
    for (;;) {
        // This test precedes the end-of-chain test so that the last block is compared too.
        if (tail == next) return;  // already in this chain: linking it would make a cycle
        if (tail->m_pNext == nullptr) break;
        tail = tail->m_pNext;
    }
    tail->m_pNext = next;
}
