// The session identifier's constructors and assignment.
#include "session/NorvSID.h"
#include "session/sid_layout_internal.h"

// The given number is kept as the packed id as it stands; the type and the other parts are not
// checked.
CNorvSID::CNorvSID(std::uint32_t id)
    : m_nId(id), m_nReserved(0), m_nVirtualIPLow(0), m_nVirtualIPHigh(0) {}

// The virtual address is split into two 32-bit halves, so 0x100000002 gives low 2 and high 1.
// Going through uint64_t first makes the shift bring in zero bits for a negative value too.
CNorvSID::CNorvSID(IType type, std::uint32_t serverId, std::uint32_t nodeSequence,
                   std::uint32_t sequence, std::int64_t virtualIP)
    : m_nId(vantrel::sid_layout::Pack(static_cast<std::uint32_t>(type), serverId, nodeSequence,
                                      sequence)),
      m_nReserved(0),
      m_nVirtualIPLow(static_cast<std::uint32_t>(static_cast<std::uint64_t>(virtualIP))),
      m_nVirtualIPHigh(static_cast<std::uint32_t>(static_cast<std::uint64_t>(virtualIP) >> 32)) {}

CNorvSID& CNorvSID::operator=(const CNorvSID& other) {
    m_nId = other.m_nId;
    m_nReserved = other.m_nReserved;
    m_nVirtualIPLow = other.m_nVirtualIPLow;
    m_nVirtualIPHigh = other.m_nVirtualIPHigh;
    return *this;
}
