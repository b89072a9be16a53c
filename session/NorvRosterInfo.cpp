/*
 * Accessors store and return the fields of the roster records unchanged and unchecked, and
 * CRosterPri decides from such a record whether a privilege is granted. The role set through
 * SetRole selects the rule: a fixed mask, the word set through SetPriviledge, or refusal.
 */
#include "session/NorvRosterInfo.h"

namespace {
constexpr std::uint32_t kRoleBit29 = 0x20000000u;
constexpr std::uint32_t kRoleBit28 = 0x10000000u;

// Shared by both record classes so that they derive the packed word in the same way.
std::uint32_t NodeIdWord(const CNorvSID& userId) {
    return userId.GetNodeId().GetBuffer();
}
}  // namespace

CNorvRosterInfo::~CNorvRosterInfo() = default;

const CNorvSID& CNorvRosterInfo::GetUserId() const {
    return m_UserId;
}

void CNorvRosterInfo::SetUserId(const CNorvSID& userId) {
    m_UserId = userId;
}

CNorvSID CNorvRosterInfo::GetNodeId() const {
    return m_UserId;
}

std::uint32_t CNorvRosterInfo::User2NodeId() const {
    return NodeIdWord(m_UserId);
}

std::uint32_t CNorvRosterInfo::GetRole() const {
    return m_nRole;
}

void CNorvRosterInfo::SetRole(std::uint32_t role) {
    m_nRole = role;
}

// Bit 31 makes the int negative for a host, so a test such as "> 0" or "== 1" would miss it.
int CNorvRosterInfo::IsHost() const {
    return static_cast<int>(m_nRole & kRoleHost);
}

int CNorvRosterInfo::IsPresentor() const {
    return static_cast<int>(m_nRole & kRolePresenter);
}

std::uint32_t CNorvRosterInfo::GetPri() const {
    return m_nPri;
}

void CNorvRosterInfo::SetPriviledge(std::uint32_t privileges) {
    m_nPri = privileges;
}

CCmUserID CNorvRosterInfo::GetImUserId() const {
    return m_ImUserId;
}

void CNorvRosterInfo::SetImUserId(const CCmUserID& imUserId) {
    m_ImUserId = imUserId;
}

// The reference is to the member itself, so a caller can change the stored name without
// SetImUserName.
CRtString& CNorvRosterInfo::GetImUserName() {
    return m_strImUserName;
}

void CNorvRosterInfo::SetImUserName(const CRtString& name) {
    m_strImUserName = name;
}

CRtString& CNorvRosterInfo::GetUserData() {
    return m_strUserData;
}

void CNorvRosterInfo::SetUserData(const CRtString& data) {
    m_strUserData = data;
}

std::uint32_t CNorvRosterInfo::GetStatus() const {
    return m_nStatus;
}

void CNorvRosterInfo::SetStatus(std::uint32_t status) {
    m_nStatus = status;
}

CSessRosterInfo::~CSessRosterInfo() = default;

const CNorvSID& CSessRosterInfo::GetUserId() const {
    return m_UserId;
}

std::uint32_t CSessRosterInfo::User2NodeId() const {
    return NodeIdWord(m_UserId);
}

CRosterPri::CRosterPri() : m_pRosterInfo(nullptr) {}

// Only the address is kept, so passing a temporary record would leave the pointer dangling.
CRosterPri::CRosterPri(const CNorvRosterInfo& rosterInfo) : m_pRosterInfo(&rosterInfo) {}

CRosterPri& CRosterPri::operator=(const CRosterPri& other) {
    m_pRosterInfo = other.m_pRosterInfo;
    return *this;
}

int CRosterPri::bHavePri(std::uint32_t privileges) const {
    if (m_pRosterInfo == nullptr) {
        return 0;
    }
    const std::uint32_t role = m_pRosterInfo->GetRole();
    // Tested before bit 28, so a role of 0x90000000, host plus bit 28, is judged by the fixed mask
    // and its privilege word is ignored.
    if ((role & (CNorvRosterInfo::kRoleHost | CNorvRosterInfo::kRolePresenter | kRoleBit29)) != 0) {
        // Asking for 0x00020000 (bit 17) gives 1. Asking for 0x00040000 (bit 18) gives 0, even if
        // the record's own word has that bit.
        return (privileges & kRolePrivileges) != 0 ? 1 : 0;
    }
    if ((role & kRoleBit28) != 0) {
        // One shared bit is enough: a request of 0x3 against a word of 0x1 gives 1. A caller that
        // needs several privileges at once has to ask for each separately.
        return (privileges & m_pRosterInfo->GetPri()) != 0 ? 1 : 0;
    }
    return 0;
}
