// Constructors, copies and assignments of the roster records.
#include "session/NorvRosterInfo.h"

CNorvRosterInfo::CNorvRosterInfo()
    : m_UserId(0u), m_nRole(0), m_ImUserId(), m_nPri(0), m_nStatus(0), m_nReserved(0) {}
// The defaulted copies take each member in turn, reserved ones included, so a member added later
// is copied without a change here; the constructors still have to initialise it.
CNorvRosterInfo::CNorvRosterInfo(const CNorvRosterInfo& other) = default;
CNorvRosterInfo& CNorvRosterInfo::operator=(const CNorvRosterInfo& other) = default;

CSessRosterInfo::CSessRosterInfo(const CNorvSID& userId)
    : m_UserId(userId), m_nReserved1(0), m_nReserved2(0) {}
CSessRosterInfo::CSessRosterInfo(const CSessRosterInfo& other) = default;
CSessRosterInfo& CSessRosterInfo::operator=(const CSessRosterInfo& other) = default;
