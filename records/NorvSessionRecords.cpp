// Constructors, copies and assignments of the session records, and the
// destructors that belong to this component.
#include "session/NorvSessionRecords.h"

// Gives the number fields named in the constructors a starting value of zero. Where a copy
// constructor or assignment is defined here, it is defaulted and so works member by member, which
// means that a field added to such a class is copied without a change here, but needs its own
// start value in the constructor.
CNorvResource::CNorvResource() : m_nField0(0), m_nField1(0), m_nField2(0) {}
CNorvResource::CNorvResource(const CNorvResource& other) = default;
CNorvResource& CNorvResource::operator=(const CNorvResource& other) = default;

CNorvChannel::CNorvChannel() : m_nField0(0), m_nField1(0), m_nField2(0) {}
CNorvChannel::CNorvChannel(const CNorvChannel& other) = default;
CNorvChannel& CNorvChannel::operator=(const CNorvChannel& other) = default;

CConfDetailInfo::CConfDetailInfo() : m_nField0(0), m_nSubConference(0) {}
CConfDetailInfo::CConfDetailInfo(const CConfDetailInfo& other) = default;
CConfDetailInfo& CConfDetailInfo::operator=(const CConfDetailInfo& other) = default;
CConfDetailInfo::~CConfDetailInfo() = default;

CNorvSubConference::CNorvSubConference() : m_nField0(0) {}
CNorvSubConference::CNorvSubConference(const CNorvSubConference& other) = default;
CNorvSubConference& CNorvSubConference::operator=(const CNorvSubConference& other) = default;

CUserDataInfo::CUserDataInfo() : m_nShort(0) {}
CUserDataInfo::~CUserDataInfo() = default;
