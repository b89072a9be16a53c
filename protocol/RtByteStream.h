#pragma once
#include <cstdint>

#include "util/h/RtMessageBlock.h"
#include "util/h/RtString.h"
#include "util/h/vantrel_export.h"

// The wire writer and reader over a message block. Encodings:
//   32-bit value: 4 bytes, least significant first, whatever the host.
//   raw bytes:    the bytes themselves, nothing around them.
//   string:       a 16-bit little-endian length n (at most 32766), then n bytes.
//
// Each direction keeps its first failure (the block's nonzero result, or 10006
// for a refused string length); a result never returns to 0. Every later
// operation in a failed direction writes or reads nothing and logs one level-0
// line, so a caller chains a whole message and tests IsGood once at the end.
//
// The stream does not own the block, which must outlive it. One stream serves
// one thread and one message; it has no lock.
class VANTREL_API CRtByteStreamT {
public:
    enum : std::int32_t { RT_ERROR_STRING_TOO_LONG = 10006 };
    // Lengths from this one up are refused on both sides.
    static constexpr std::uint32_t kStringLengthLimit = 0x7fff;

    explicit CRtByteStreamT(CRtMessageBlock* block) : m_pBlock(block) {}
    CRtByteStreamT(const CRtByteStreamT&) = delete;
    CRtByteStreamT& operator=(const CRtByteStreamT&) = delete;

    CRtByteStreamT& operator<<(std::uint32_t value);
    CRtByteStreamT& Write(const void* data, std::uint32_t n);
    // One raw byte (the fragment header's count and index).
    CRtByteStreamT& WriteByte(std::uint8_t value) { return Write(&value, 1); }
    // Refuses n >= 32767 with 10006, over any earlier write result.
    CRtByteStreamT& WriteString(const char* data, std::uint32_t n);
    CRtByteStreamT& operator<<(const CRtString& s);

    // On a failed or refused read the target keeps its value.
    CRtByteStreamT& operator>>(std::uint32_t& value);
    CRtByteStreamT& Read(void* data, std::uint32_t n);
    CRtByteStreamT& ReadByte(std::uint8_t& value) { return Read(&value, 1); }
    // A refused length (32767 and up) leaves `s` untouched. Otherwise `s` is
    // emptied first; it holds the received bytes only when the read succeeded.
    CRtByteStreamT& operator>>(CRtString& s);

    bool IsGood() const { return m_ResultRead == 0 && m_ResultWrite == 0; }
    std::int32_t GetResultRead() const { return m_ResultRead; }
    std::int32_t GetResultWrite() const { return m_ResultWrite; }

private:
    bool WriteRaw(const void* data, std::uint32_t n);
    bool ReadRaw(void* data, std::uint32_t n);

    CRtMessageBlock* m_pBlock;  // not owned
    std::int32_t m_ResultRead = 0;
    std::int32_t m_ResultWrite = 0;
};
