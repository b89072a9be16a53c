#pragma once
#include <cstdint>

#include "session/NorvSID.h"
#include "util/h/RtString.h"
#include "util/h/vantrel_export.h"

// Roster records of the conferencing session and the privilege test over them.
//
// The members declared out of line are defined in the library and exported
// from libvantrel.so. Constructors, copies and assignments of the records come
// from the session data-types component (Pellidor); the accessors, the
// destructors and CRosterPri from the session layer. Plain values: no thread
// safety of their own.

// An IM user id: two words whose meaning is the IM service's.
class VANTREL_API CCmUserID {
public:
    CCmUserID() = default;
    CCmUserID(std::uint32_t word0, std::uint32_t word1) : m_nWord{word0, word1} {}

    bool operator==(const CCmUserID& other) const = default;

    std::uint32_t m_nWord[2] = {0, 0};
};

// The roster record of one participant.
class VANTREL_API CNorvRosterInfo {
public:
    // Role bits.
    static constexpr std::uint32_t kRoleHost = 0x80000000u;
    static constexpr std::uint32_t kRolePresenter = 0x40000000u;

    // Every word 0, every text empty.
    CNorvRosterInfo();
    CNorvRosterInfo(const CNorvRosterInfo& other);
    CNorvRosterInfo& operator=(const CNorvRosterInfo& other);
    // Releases the user data, the second text and the IM user name, in that
    // order.
    ~CNorvRosterInfo();

    const CNorvSID& GetUserId() const;
    void SetUserId(const CNorvSID& userId);
    // A copy of the user id, sequence included (unlike CNorvSID::GetNodeId).
    CNorvSID GetNodeId() const;
    // Packed word of the node identifier of the user id (sequence cleared).
    std::uint32_t User2NodeId() const;

    std::uint32_t GetRole() const;
    void SetRole(std::uint32_t role);
    // The role masked to its bit: kRoleHost / kRolePresenter or 0, not 1.
    // Test for nonzero. The result is the bit pattern in an int, as callers of
    // the session layer expect it.
    int IsHost() const;
    int IsPresentor() const;

    std::uint32_t GetPri() const;
    void SetPriviledge(std::uint32_t privileges);

    CCmUserID GetImUserId() const;
    void SetImUserId(const CCmUserID& imUserId);

    // The reference stays valid as long as the record.
    CRtString& GetImUserName();
    void SetImUserName(const CRtString& name);
    CRtString& GetUserData();
    void SetUserData(const CRtString& data);

    std::uint32_t GetStatus() const;
    void SetStatus(std::uint32_t status);

private:
    CNorvSID m_UserId;
    CRtString m_strImUserName;
    std::uint32_t m_nRole;
    CCmUserID m_ImUserId;
    std::uint32_t m_nPri;
    CRtString m_strExtra;  // carried for the session layer; no accessor
    CRtString m_strUserData;
    std::uint32_t m_nStatus;
    std::uint32_t m_nReserved;
};

// The session roster record.
class VANTREL_API CSessRosterInfo {
public:
    // Words 0, text empty, user id as given.
    explicit CSessRosterInfo(const CNorvSID& userId = CNorvSID());
    CSessRosterInfo(const CSessRosterInfo& other);
    CSessRosterInfo& operator=(const CSessRosterInfo& other);
    ~CSessRosterInfo();

    const CNorvSID& GetUserId() const;
    // Packed word of the node identifier of the user id (sequence cleared).
    std::uint32_t User2NodeId() const;

private:
    CNorvSID m_UserId;
    std::uint32_t m_nReserved1;
    CRtString m_strReserved;
    std::uint32_t m_nReserved2;
};

// Answers whether a roster record's role grants a privilege. It does not own
// the record: the record must outlive it, and each call reads the record's
// current role and privileges.
class VANTREL_API CRosterPri {
public:
    // Privileges that a host, a presenter or a bit-29 role has whatever its
    // privilege word says: bits 17, 19 and 20-31.
    static constexpr std::uint32_t kRolePrivileges = 0xFFFA0000u;

    // No record: every request is refused.
    CRosterPri();
    explicit CRosterPri(const CNorvRosterInfo& rosterInfo);
    CRosterPri(const CRosterPri& other) = default;
    // Copies the record pointer.
    CRosterPri& operator=(const CRosterPri& other);

    // 1 when the record's role grants any of `privileges`, else 0. Host,
    // presenter and bit-29 roles are tested against kRolePrivileges, a role
    // with bit 28 alone against the record's privilege word, any other role
    // has none.
    int bHavePri(std::uint32_t privileges) const;

private:
    const CNorvRosterInfo* m_pRosterInfo;
};
