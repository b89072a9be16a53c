#include "session/NorvSID.h"

namespace {
constexpr std::uint32_t kSequenceMask = 0x000000FFu;
constexpr unsigned kNodeSequenceShift = 8;
constexpr std::uint32_t kNodeSequenceMask = 0xFFFu;
constexpr unsigned kTypeShift = 20;
constexpr std::uint32_t kTypeMask = 0xFu;
constexpr unsigned kServerIdShift = 24;
constexpr std::uint32_t kServerIdMask = 0xFFu;
}  // namespace

CNorvSID::CNorvSID() : CNorvSID(0u) {}

CNorvSID::IType CNorvSID::GetType() const {
    return static_cast<IType>((m_nId >> kTypeShift) & kTypeMask);
}

std::uint32_t CNorvSID::GetNodeSequence() const {
    return (m_nId >> kNodeSequenceShift) & kNodeSequenceMask;
}

std::uint32_t CNorvSID::GetSequence() const {
    return m_nId & kSequenceMask;
}

std::uint32_t CNorvSID::GetServerId() const {
    return (m_nId >> kServerIdShift) & kServerIdMask;
}

std::uint32_t CNorvSID::GetBuffer() const {
    return m_nId;
}

std::uint32_t CNorvSID::GetHashValue() const {
    return m_nId;
}

std::int64_t CNorvSID::GetVirtualIP() const {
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
    return CNorvSID(GetType(), GetServerId(), GetNodeSequence(), 0, GetVirtualIP());
}

bool CNorvSID::operator<(const CNorvSID& other) const {
    return m_nId < other.m_nId;
}

bool CNorvSID::operator>(const CNorvSID& other) const {
    return m_nId > other.m_nId;
}
