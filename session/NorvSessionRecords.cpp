/*
 * Defines the constructors, copies and destructors of the update records, along with a few
 * operations of the records they carry. An update record takes its own copy of the session record
 * it is given, so the caller may change or destroy the original afterwards. The defaulted
 * operations go member by member and rely on each member's own copying, while the user-data,
 * virtual IP and privilege records spell out their assignments.
 */
#include "session/NorvSessionRecords.h"

CNorvResource::~CNorvResource() = default;

CNorvChannel::~CNorvChannel() = default;

// Reduces the field to 0 or 1, so 0x80000000 gives 1 and not a negative int.
int CConfDetailInfo::IsSubConference() const {
    return m_nSubConference != 0 ? 1 : 0;
}

CNorvSubConference::~CNorvSubConference() = default;

CUpdateResource::CUpdateResource(const CNorvResource& resource, const CUpdateType& type)
    : m_Resource(resource), m_UpdateType(type) {}
CUpdateResource::CUpdateResource(const CUpdateResource& other) = default;
CUpdateResource& CUpdateResource::operator=(const CUpdateResource& other) = default;
CUpdateResource::~CUpdateResource() = default;

// The identifier is not an argument: a caller that needs one assigns m_Sid afterwards, and copies
// then carry it along.
CUpdateChannel::CUpdateChannel(const CNorvChannel& channel, const CUpdateType& type)
    : m_Channel(channel), m_UpdateType(type), m_Sid(0u) {}
CUpdateChannel::CUpdateChannel(const CUpdateChannel& other) = default;
CUpdateChannel& CUpdateChannel::operator=(const CUpdateChannel& other) = default;
CUpdateChannel::~CUpdateChannel() = default;

CUpdateRoster::CUpdateRoster(CUpdateType type, const CNorvRosterInfo& roster)
    : m_Roster(roster), m_UpdateType(type) {}
CUpdateRoster::CUpdateRoster(const CUpdateRoster& other) = default;
CUpdateRoster& CUpdateRoster::operator=(const CUpdateRoster& other) = default;
CUpdateRoster::~CUpdateRoster() = default;

CUpdateSessRoster::CUpdateSessRoster(CUpdateType type, const CSessRosterInfo& roster)
    : m_Roster(roster), m_UpdateType(type) {}
CUpdateSessRoster::CUpdateSessRoster(const CUpdateSessRoster& other) = default;
CUpdateSessRoster& CUpdateSessRoster::operator=(const CUpdateSessRoster& other) = default;
CUpdateSessRoster::~CUpdateSessRoster() = default;

CUpdateSubConference::CUpdateSubConference(CUpdateType type,
                                           const CNorvSubConference& subConference)
    : m_SubConference(subConference), m_UpdateType(type) {}
CUpdateSubConference::CUpdateSubConference(const CUpdateSubConference& other) = default;
CUpdateSubConference& CUpdateSubConference::operator=(const CUpdateSubConference& other) = default;
CUpdateSubConference::~CUpdateSubConference() = default;

CNorvDataIPAddress::CNorvDataIPAddress(const CNorvDataIPAddress& other) = default;
CNorvDataIPAddress::~CNorvDataIPAddress() = default;

CUserDataInfo::CUserDataInfo(const CUserDataInfo& other)
    : m_nShort(other.m_nShort), m_strText(other.m_strText) {
    // The list is still empty here. Reserving the source's size first lets the assign below fill
    // it without reallocating.
    m_List.reserve(other.m_List.size());
    m_List.assign(other.m_List.begin(), other.m_List.end());
}

// Needs no self-assignment check, since each member's assignment leaves the member unchanged when
// the source is itself.
CUserDataInfo& CUserDataInfo::operator=(const CUserDataInfo& other) {
    m_nShort = other.m_nShort;
    m_strText = other.m_strText;
    m_List = other.m_List;
    return *this;
}

VirtualIPParser& VirtualIPParser::operator=(const VirtualIPParser& other) {
    m_nWord[0] = other.m_nWord[0];
    m_nWord[1] = other.m_nWord[1];
    return *this;
}

CUpdatePriviledge& CUpdatePriviledge::operator=(const CUpdatePriviledge& other) {
    // The bound must match the length of m_nWord in the class.
    for (int i = 0; i < 6; ++i) {
        m_nWord[i] = other.m_nWord[i];
    }
    return *this;
}
