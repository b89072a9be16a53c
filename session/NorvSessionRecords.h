#pragma once
#include <cstdint>
#include <vector>

#include "session/NorvRosterInfo.h"
#include "session/NorvSID.h"
#include "util/h/RtString.h"
#include "util/h/vantrel_export.h"

// Session records, the update records that carry them, and small address,
// user-data and privilege records.
//
// The members declared out of line are defined in the library and exported
// from libvantrel.so; programs call them by name. The session records'
// constructors, copies and assignments, the CConfDetailInfo destructor and the
// CUserDataInfo constructor and destructor come from the session data-types
// component (Pellidor); everything else from the session layer. Members
// declared inline here are plain defaulted ones. Fields that no exported member
// gives a meaning are public and named after their position. Plain values: no
// thread safety of their own; a record owns the texts and lists it holds.

// What kind of update an update record carries. The session layer may use
// values beyond the named ones; the records store any value unchanged.
enum CUpdateType : std::uint32_t {
    UPDATE_TYPE_ADD = 0,
    UPDATE_TYPE_MODIFY = 1,
    UPDATE_TYPE_REMOVE = 2,
};

class VANTREL_API CNorvResource {
public:
    CNorvResource();
    CNorvResource(const CNorvResource& other);
    CNorvResource& operator=(const CNorvResource& other);
    // Releases the text.
    ~CNorvResource();

    std::uint32_t m_nField0;
    CRtString m_strText;
    std::uint32_t m_nField1;
    std::uint32_t m_nField2;
};

class VANTREL_API CNorvChannel {
public:
    CNorvChannel();
    CNorvChannel(const CNorvChannel& other);
    CNorvChannel& operator=(const CNorvChannel& other);
    // Releases the text.
    ~CNorvChannel();

    std::uint32_t m_nField0;
    std::uint32_t m_nField1;
    CRtString m_strText;
    std::uint32_t m_nField2;
};

class VANTREL_API CConfDetailInfo {
public:
    CConfDetailInfo();
    CConfDetailInfo(const CConfDetailInfo& other);
    CConfDetailInfo& operator=(const CConfDetailInfo& other);
    ~CConfDetailInfo();

    // 1 when m_nSubConference is nonzero, else 0.
    int IsSubConference() const;

    std::uint32_t m_nField0;
    CRtString m_strText;
    // Nonzero marks a sub-conference.
    std::uint32_t m_nSubConference;
};

class VANTREL_API CNorvSubConference {
public:
    CNorvSubConference();
    CNorvSubConference(const CNorvSubConference& other);
    CNorvSubConference& operator=(const CNorvSubConference& other);
    // Runs the CConfDetailInfo destructor on the detail record.
    ~CNorvSubConference();

    std::uint32_t m_nField0;
    CConfDetailInfo m_DetailInfo;
};

// Update records: a copy of a session record, then the kind of update. Copies
// and assignments copy the record (with its own copy operations), then the
// rest; the destructor is the held record's.

class VANTREL_API CUpdateResource {
public:
    CUpdateResource(const CNorvResource& resource, const CUpdateType& type);
    CUpdateResource(const CUpdateResource& other);
    CUpdateResource& operator=(const CUpdateResource& other);
    ~CUpdateResource();

    CNorvResource m_Resource;
    CUpdateType m_UpdateType;
};

class VANTREL_API CUpdateChannel {
public:
    // The identifier starts as CNorvSID(0).
    CUpdateChannel(const CNorvChannel& channel, const CUpdateType& type);
    CUpdateChannel(const CUpdateChannel& other);
    CUpdateChannel& operator=(const CUpdateChannel& other);
    ~CUpdateChannel();

    CNorvChannel m_Channel;
    CUpdateType m_UpdateType;
    CNorvSID m_Sid;
};

class VANTREL_API CUpdateRoster {
public:
    CUpdateRoster(CUpdateType type, const CNorvRosterInfo& roster);
    CUpdateRoster(const CUpdateRoster& other);
    CUpdateRoster& operator=(const CUpdateRoster& other);
    ~CUpdateRoster();

    CNorvRosterInfo m_Roster;
    CUpdateType m_UpdateType;
};

class VANTREL_API CUpdateSessRoster {
public:
    CUpdateSessRoster(CUpdateType type, const CSessRosterInfo& roster);
    CUpdateSessRoster(const CUpdateSessRoster& other);
    CUpdateSessRoster& operator=(const CUpdateSessRoster& other);
    ~CUpdateSessRoster();

    CSessRosterInfo m_Roster;
    CUpdateType m_UpdateType;
};

class VANTREL_API CUpdateSubConference {
public:
    CUpdateSubConference(CUpdateType type, const CNorvSubConference& subConference);
    CUpdateSubConference(const CUpdateSubConference& other);
    CUpdateSubConference& operator=(const CUpdateSubConference& other);
    // Runs the CConfDetailInfo destructor on the embedded detail record.
    ~CUpdateSubConference();

    CNorvSubConference m_SubConference;
    CUpdateType m_UpdateType;
};

// Two address entries.
class VANTREL_API CNorvDataIPAddress {
public:
    struct Entry {
        CRtString m_strText;
        std::uint16_t m_nShort = 0;
        std::uint32_t m_nWord = 0;
    };

    CNorvDataIPAddress() = default;
    // Copies each entry in order: text, 16-bit value, 32-bit value.
    CNorvDataIPAddress(const CNorvDataIPAddress& other);
    CNorvDataIPAddress& operator=(const CNorvDataIPAddress& other) = default;
    // Releases the second entry's text, then the first's.
    ~CNorvDataIPAddress();

    Entry m_Address[2];
};

// A user-data record. Polymorphic: its destructor is virtual, so a derived
// record may be destroyed through this type.
class VANTREL_API CUserDataInfo {
public:
    struct Entry {
        std::uint32_t m_nWord0 = 0;
        std::uint32_t m_nWord1 = 0;
        bool operator==(const Entry& other) const = default;
    };

    // 16-bit value 0, empty text, empty list.
    CUserDataInfo();
    // Copies the 16-bit value and the text, then the list into storage for
    // exactly as many entries as `other` holds.
    CUserDataInfo(const CUserDataInfo& other);
    // The list takes `other`'s length and entries.
    CUserDataInfo& operator=(const CUserDataInfo& other);
    virtual ~CUserDataInfo();

    std::uint16_t m_nShort;
    CRtString m_strText;
    std::vector<Entry> m_List;
};

class VANTREL_API VirtualIPParser {
public:
    VirtualIPParser() = default;
    VirtualIPParser(std::uint32_t word0, std::uint32_t word1) : m_nWord{word0, word1} {}
    VirtualIPParser(const VirtualIPParser& other) = default;
    // Copies the two words.
    VirtualIPParser& operator=(const VirtualIPParser& other);

    std::uint32_t m_nWord[2] = {0, 0};
};

class VANTREL_API CUpdatePriviledge {
public:
    CUpdatePriviledge() = default;
    CUpdatePriviledge(const CUpdatePriviledge& other) = default;
    // Copies the six words.
    CUpdatePriviledge& operator=(const CUpdatePriviledge& other);

    std::uint32_t m_nWord[6] = {0, 0, 0, 0, 0, 0};
};
