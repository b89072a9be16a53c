/*
 * Extracts the identifier's fields by shifting and masking one packed word, and keeps the signed
 * 64-bit virtual IP as two 32-bit halves beside it.
 */
#include "session/NorvSID.h"

#include "session/sid_layout_internal.h"

using namespace vantrel::sid_layout;

CNorvSID::CNorvSID() : CNorvSID(0u) {}

CNorvSID::IType CNorvSID::GetType() const {
    return static_cast<IType>(Field(m_nId, kTypeShift, kTypeMask));
}

std::uint32_t CNorvSID::GetNodeSequence() const {
    return Field(m_nId, kNodeSequenceShift, kNodeSequenceMask);
}

std::uint32_t CNorvSID::GetSequence() const {
    return Field(m_nId, kSequenceShift, kSequenceMask);
}

std::uint32_t CNorvSID::GetServerId() const {
    return Field(m_nId, kServerIdShift, kServerIdMask);
}

std::uint32_t CNorvSID::GetBuffer() const {
    return m_nId;
}

std::uint32_t CNorvSID::GetHashValue() const {
    return m_nId;
}

std::int64_t CNorvSID::GetVirtualIP() const {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    const std::uint64_t value =
        (static_cast<std::uint64_t>(m_nVirtualIPHigh) << 32) | m_nVirtualIPLow;
    return static_cast<std::int64_t>(value);
}

void CNorvSID::SetVirtualIP(std::int64_t virtualIP) {
    const auto value = static_cast<std::uint64_t>(virtualIP);
    m_nVirtualIPLow = static_cast<std::uint32_t>(value);
    m_nVirtualIPHigh = static_cast<std::uint32_t>(value >> 32);
}

CNorvSID CNorvSID::GetNodeId() const {
    // Repacks the fields with sequence 0, so 0x12345678 becomes 0x12345600.
    return CNorvSID(GetType(), GetServerId(), GetNodeSequence(), 0, GetVirtualIP());
}

bool CNorvSID::operator<(const CNorvSID& other) const {
    // Identifiers that differ only in virtual IP are equivalent here, so a std::set using this
    // order keeps just one of them.
    return m_nId < other.m_nId;
}

bool CNorvSID::operator>(const CNorvSID& other) const {
    return m_nId > other.m_nId;
}
