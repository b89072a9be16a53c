// The session identifier, all of it: its bit layout, constructors, assignment
// and accessors. It lives in the session data-types component because the
// records' constructors and copies below the session layer build and assign
// identifiers.
#include "session/NorvSID.h"

namespace {

// The packed word: bits 0-7 sequence, 8-19 node sequence, 20-23 identifier
// type, 24-31 server id.
constexpr unsigned kSequenceShift = 0;
constexpr std::uint32_t kSequenceMask = 0xFFu;
constexpr unsigned kNodeSequenceShift = 8;
constexpr std::uint32_t kNodeSequenceMask = 0xFFFu;
constexpr unsigned kTypeShift = 20;
constexpr std::uint32_t kTypeMask = 0xFu;
constexpr unsigned kServerIdShift = 24;
constexpr std::uint32_t kServerIdMask = 0xFFu;

// The packed word; each field is cut to its width.
constexpr std::uint32_t Pack(std::uint32_t type, std::uint32_t serverId, std::uint32_t nodeSequence,
                             std::uint32_t sequence) {
    // Masking comes before shifting so that an oversized value cannot spill into its neighbour:
    // node sequence 0x1003 is cut to 0x003, where unmasked it would set the lowest type bit.
    return ((serverId & kServerIdMask) << kServerIdShift) | ((type & kTypeMask) << kTypeShift) |
           ((nodeSequence & kNodeSequenceMask) << kNodeSequenceShift) |
           ((sequence & kSequenceMask) << kSequenceShift);
}

// One field of a packed word.
constexpr std::uint32_t Field(std::uint32_t id, unsigned shift, std::uint32_t mask) {
    // Shifting first lets the mask be the field's plain width: for 0x02100304, shift 8 gives
    // 0x021003 and the mask 0xFFF leaves 3.
    return (id >> shift) & mask;
}

static_assert(Pack(0xF, 0xFF, 0xFFF, 0xFF) == 0xFFFFFFFFu, "the fields fill the word");
static_assert(Pack(0x1, 0x2, 0x3, 0x4) == 0x02100304u, "the fields sit where the header says");

}  // namespace

CNorvSID::CNorvSID() : CNorvSID(0u) {}

// Takes the word as it is, with the virtual IP left at 0.
CNorvSID::CNorvSID(std::uint32_t id)
    : m_nId(id), m_nReserved(0), m_nVirtualIPLow(0), m_nVirtualIPHigh(0) {}

// The virtual IP is split into two 32-bit halves, which GetVirtualIP joins again; -1 is stored as
// 0xFFFFFFFF in both.
CNorvSID::CNorvSID(IType type, std::uint32_t serverId, std::uint32_t nodeSequence,
                   std::uint32_t sequence, std::int64_t virtualIP)
    : m_nId(Pack(static_cast<std::uint32_t>(type), serverId, nodeSequence, sequence)),
      m_nReserved(0),
      m_nVirtualIPLow(static_cast<std::uint32_t>(static_cast<std::uint64_t>(virtualIP))),
      m_nVirtualIPHigh(static_cast<std::uint32_t>(static_cast<std::uint64_t>(virtualIP) >> 32)) {}

// Copies by hand, so a member added to the class has to be added here too.
CNorvSID& CNorvSID::operator=(const CNorvSID& other) {
    m_nId = other.m_nId;
    m_nReserved = other.m_nReserved;
    m_nVirtualIPLow = other.m_nVirtualIPLow;
    m_nVirtualIPHigh = other.m_nVirtualIPHigh;
    return *this;
}

// An id made from a raw word can yield any value from 0 to 15; it is not checked against the
// enumerators.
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

// Leaves the packed word alone, so the hash value and ordering do not change.
void CNorvSID::SetVirtualIP(std::int64_t virtualIP) {
    const auto value = static_cast<std::uint64_t>(virtualIP);
    m_nVirtualIPLow = static_cast<std::uint32_t>(value);
    m_nVirtualIPHigh = static_cast<std::uint32_t>(value >> 32);
}

// Clears the sequence but keeps the virtual IP: 0x02100304 becomes 0x02100300, so ids differing
// only in sequence share one node id.
CNorvSID CNorvSID::GetNodeId() const {
    return CNorvSID(GetType(), GetServerId(), GetNodeSequence(), 0, GetVirtualIP());
}

// Compares the packed word, so server id weighs most, then type, node sequence and sequence. Ids
// that differ only in virtual IP are neither less nor greater, and an ordered container using this
// treats them as one key.
bool CNorvSID::operator<(const CNorvSID& other) const {
    return m_nId < other.m_nId;
}

bool CNorvSID::operator>(const CNorvSID& other) const {
    return m_nId > other.m_nId;
}
