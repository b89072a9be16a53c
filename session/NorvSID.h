#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"

// The session identifier: a packed identifier word, a second word and a 64-bit
// virtual IP.
//
// Packed word: bits 0-7 sequence, 8-19 node sequence, 20-23 identifier type,
// 24-31 server id. A node identifier is an identifier whose sequence is 0.
//
// Every member declared here, except the defaulted copy constructor, is
// defined in the library and exported from libvantrel.so; programs call them
// by name. All of them come from the session data-types component
// (Pellidor, records/NorvSID.cpp), whose record copies build and
// assign identifiers. A plain value: no thread safety of its own.
class VANTREL_API CNorvSID {
public:
    // Identifier type, bits 20-23 (0-15). Its values mean what the session
    // layer makes of them; the identifier only stores them.
    enum IType : std::uint32_t {};

    // The one-argument constructor with 0.
    CNorvSID();
    // The packed word as given; second word and virtual IP 0.
    explicit CNorvSID(std::uint32_t id);
    // Packs the four fields; each is cut to its width (type to 4 bits, server
    // id and sequence to 8, node sequence to 12). Second word 0.
    CNorvSID(IType type, std::uint32_t serverId, std::uint32_t nodeSequence, std::uint32_t sequence,
             std::int64_t virtualIP);
    CNorvSID(const CNorvSID& other) = default;
    // Copies all four words.
    CNorvSID& operator=(const CNorvSID& other);

    IType GetType() const;
    std::uint32_t GetNodeSequence() const;
    std::uint32_t GetSequence() const;
    std::uint32_t GetServerId() const;
    // The whole packed word, from both.
    std::uint32_t GetBuffer() const;
    std::uint32_t GetHashValue() const;
    std::int64_t GetVirtualIP() const;
    void SetVirtualIP(std::int64_t virtualIP);

    // This identifier with its sequence set to 0; type, server id, node
    // sequence and virtual IP kept. The second word is not carried over.
    CNorvSID GetNodeId() const;

    // Unsigned comparison of the packed words alone.
    bool operator<(const CNorvSID& other) const;
    bool operator>(const CNorvSID& other) const;

private:
    std::uint32_t m_nId;
    std::uint32_t m_nReserved;
    // The virtual IP, low word first.
    std::uint32_t m_nVirtualIPLow;
    std::uint32_t m_nVirtualIPHigh;
};
