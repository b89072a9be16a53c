/*
 * Turns integers and strings into bytes in a message block and back again. Every public operation
 * goes through WriteRaw or ReadRaw, the only places that call the block. These keep a nonzero
 * result per direction and stop calling the block once there is one. The operations return the
 * stream itself, so a failure inside a chain shows only in the log and in the stored results.
 */
#include "protocol/RtByteStream.h"

#include <cassert>
#include <cstdint>

#include "runtime/log_line_internal.h"

namespace {

// Every fault of the stream is one level-0 line built on the stack.
template <class Value>
void LogFault(const char* text, Value value, const void* stream) {
    CRtLogLine(kRtLogLevelFault) << text << value << " this=" << stream;
}

}  // namespace

// The block is called only while the stored result is 0. A failing call and every call after it
// fall through to the same log line, which then shows the stored result.
bool CRtByteStreamT::WriteRaw(const void* data, std::uint32_t n) {
    assert(m_pBlock != nullptr);
    if (m_ResultWrite == 0) {
        std::uint32_t written = 0;
        m_ResultWrite = m_pBlock->Write(data, n, &written);
        if (m_ResultWrite == 0) return true;
    }
    LogFault("CRtByteStreamT::Write, can't write. m_ResultWrite=", static_cast<int>(m_ResultWrite),
             this);
    return false;
}

bool CRtByteStreamT::ReadRaw(void* data, std::uint32_t n) {
    assert(m_pBlock != nullptr);
    if (m_ResultRead == 0) {
        std::uint32_t read = 0;
        m_ResultRead = m_pBlock->Read(data, n, &read, 1);
        if (m_ResultRead == 0) return true;
    }
    LogFault("CRtByteStreamT::Read, can't read. m_ResultRead=", static_cast<int>(m_ResultRead),
             this);
    return false;
}

CRtByteStreamT& CRtByteStreamT::Write(const void* data, std::uint32_t n) {
    WriteRaw(data, n);
    return *this;
}

CRtByteStreamT& CRtByteStreamT::Read(void* data, std::uint32_t n) {
    ReadRaw(data, n);
    return *this;
}

CRtByteStreamT& CRtByteStreamT::operator<<(std::uint32_t value) {
    // Built with shifts so that the host's byte order plays no part: 0x01020304 goes out as 04 03
    // 02 01.
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    WriteRaw(bytes, sizeof(bytes));
    return *this;
}

CRtByteStreamT& CRtByteStreamT::operator>>(std::uint32_t& value) {
    unsigned char bytes[4] = {};
    // Assigned only after a successful read, so the caller's value never takes the zeros of the
    // local buffer.
    if (ReadRaw(bytes, sizeof(bytes))) {
        value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                static_cast<std::uint32_t>(bytes[2]) << 16 |
                static_cast<std::uint32_t>(bytes[3]) << 24;
    }
    return *this;
}

CRtByteStreamT& CRtByteStreamT::WriteString(const char* data, std::uint32_t n) {
    // The length test comes first, whatever the stream's state.
    if (n >= kStringLengthLimit) {
        LogFault("CRtByteStreamT::WriteString, too long, len=", n, this);
        // Nothing has been written at this point, not even the length, and the nonzero result
        // blocks the writes that follow.
        m_ResultWrite = RT_ERROR_STRING_TOO_LONG;
        return *this;
    }
    // A length of 300 (0x012C) is sent as 2C 01.
    const unsigned char length[2] = {static_cast<unsigned char>(n),
                                     static_cast<unsigned char>(n >> 8)};
    WriteRaw(length, sizeof(length));
    if (n != 0) WriteRaw(data, n);
    return *this;
}

CRtByteStreamT& CRtByteStreamT::operator<<(const CRtString& s) {
    // A length beyond 32 bits must not wrap into an accepted one.
    const std::uint32_t n =
        s.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s.size());
    // A clamped size is far above the limit, so WriteString refuses it before touching the data.
    return WriteString(s.data(), n);
}

CRtByteStreamT& CRtByteStreamT::operator>>(CRtString& s) {
    // The zeros matter: if the length cannot be read it counts as 0, and the string ends up empty.
    unsigned char bytes[2] = {};
    ReadRaw(bytes, sizeof(bytes));
    const std::uint16_t length = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    if (length >= kStringLengthLimit) {
        LogFault("CRtByteStreamT::operator>>CRtString, too long, len=", length, this);
        // The string's bytes are still unread in the block. The nonzero result stops later reads
        // from taking them for the next field.
        m_ResultRead = RT_ERROR_STRING_TOO_LONG;
        return *this;
    }
    s.clear();
    if (length == 0) return *this;
    // Sized first because the block's bytes are read straight into the string's own storage.
    s.assign(length, '\0');
    // A short message must not leave fabricated content behind.
    if (!ReadRaw(s.data(), length)) s.clear();
    return *this;
}
