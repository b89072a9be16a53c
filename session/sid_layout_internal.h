#pragma once
#include <cstdint>

// The bit layout of CNorvSID's packed word, shared by the session layer (which
// reads the fields) and the session data-types component (which packs them):
// bits 0-7 sequence, 8-19 node sequence, 20-23 identifier type, 24-31 server id.
namespace vantrel::sid_layout {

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
    return ((serverId & kServerIdMask) << kServerIdShift) | ((type & kTypeMask) << kTypeShift) |
           ((nodeSequence & kNodeSequenceMask) << kNodeSequenceShift) |
           ((sequence & kSequenceMask) << kSequenceShift);
}

// One field of a packed word.
constexpr std::uint32_t Field(std::uint32_t id, unsigned shift, std::uint32_t mask) {
    return (id >> shift) & mask;
}

static_assert(Pack(0xF, 0xFF, 0xFFF, 0xFF) == 0xFFFFFFFFu, "the fields fill the word");
static_assert(Pack(0x1, 0x2, 0x3, 0x4) == 0x02100304u, "the fields sit where the header says");

}  // namespace vantrel::sid_layout
