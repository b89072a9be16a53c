#pragma once
#include <cstdint>

#include "compat/RtReferenceControl.h"
#include "util/h/vantrel_export.h"

// Abstract interfaces of the conferencing session. Each object holds only its
// table pointer (ISessionClient two: its own table at the start, the
// IShareData table one pointer width after it). Every operation is pure except
// the protected virtual destructor.
//
// The default constructor, the copy constructor, the assignment (which copy
// nothing but set up the table pointers) and the destructor of each interface
// are defined in the library and exported from libvantrel.so, together with the
// tables.
//
// Table shape, counting the destructor as one slot ("slot" below):
//   IConference         28 slots, destructor slot 2 (0-1 from IRtReferenceControl)
//   IConferenceSink     22 slots, destructor slot 21
//   IShareData          11 slots, destructor slot 10
//   ISessionClient      first table 16 slots, destructor slot 2 (0-1 from
//                       IRtReferenceControl); second table IShareData's, whose
//                       slot 10 adjusts to the whole object and destroys it
//   ISessionClientSink   9 slots, destructor slot 8
//   IServerProvider      4 slots, destructor slot 3
// On this platform's C++ ABI a virtual destructor fills two table entries
// (complete and deleting), so in the table itself every operation after the
// destructor sits one entry further on.
//
// The library neither names nor calls the pure operations; their meaning and
// parameters are the session layer's. They are declared here without
// parameters, named after the interface and their slot, to give each table its
// fixed shape. Which thread calls what is the session layer's contract.

class VANTREL_API IConference : public IRtReferenceControl {
public:
    IConference();
    IConference(const IConference& other);
    IConference& operator=(const IConference& other);

protected:
    ~IConference() override;

public:
    virtual int ConferenceOp3() = 0;
    virtual int ConferenceOp4() = 0;
    virtual int ConferenceOp5() = 0;
    virtual int ConferenceOp6() = 0;
    virtual int ConferenceOp7() = 0;
    virtual int ConferenceOp8() = 0;
    virtual int ConferenceOp9() = 0;
    virtual int ConferenceOp10() = 0;
    virtual int ConferenceOp11() = 0;
    virtual int ConferenceOp12() = 0;
    virtual int ConferenceOp13() = 0;
    virtual int ConferenceOp14() = 0;
    virtual int ConferenceOp15() = 0;
    virtual int ConferenceOp16() = 0;
    virtual int ConferenceOp17() = 0;
    virtual int ConferenceOp18() = 0;
    virtual int ConferenceOp19() = 0;
    virtual int ConferenceOp20() = 0;
    virtual int ConferenceOp21() = 0;
    virtual int ConferenceOp22() = 0;
    virtual int ConferenceOp23() = 0;
    virtual int ConferenceOp24() = 0;
    virtual int ConferenceOp25() = 0;
    virtual int ConferenceOp26() = 0;
    virtual int ConferenceOp27() = 0;
};

class VANTREL_API IConferenceSink {
public:
    IConferenceSink();
    IConferenceSink(const IConferenceSink& other);
    IConferenceSink& operator=(const IConferenceSink& other);

    virtual int ConferenceSinkOp0() = 0;
    virtual int ConferenceSinkOp1() = 0;
    virtual int ConferenceSinkOp2() = 0;
    virtual int ConferenceSinkOp3() = 0;
    virtual int ConferenceSinkOp4() = 0;
    virtual int ConferenceSinkOp5() = 0;
    virtual int ConferenceSinkOp6() = 0;
    virtual int ConferenceSinkOp7() = 0;
    virtual int ConferenceSinkOp8() = 0;
    virtual int ConferenceSinkOp9() = 0;
    virtual int ConferenceSinkOp10() = 0;
    virtual int ConferenceSinkOp11() = 0;
    virtual int ConferenceSinkOp12() = 0;
    virtual int ConferenceSinkOp13() = 0;
    virtual int ConferenceSinkOp14() = 0;
    virtual int ConferenceSinkOp15() = 0;
    virtual int ConferenceSinkOp16() = 0;
    virtual int ConferenceSinkOp17() = 0;
    virtual int ConferenceSinkOp18() = 0;
    virtual int ConferenceSinkOp19() = 0;
    virtual int ConferenceSinkOp20() = 0;

protected:
    virtual ~IConferenceSink();
};

class VANTREL_API IShareData {
public:
    IShareData();
    IShareData(const IShareData& other);
    IShareData& operator=(const IShareData& other);

    virtual int ShareDataOp0() = 0;
    virtual int ShareDataOp1() = 0;
    virtual int ShareDataOp2() = 0;
    virtual int ShareDataOp3() = 0;
    virtual int ShareDataOp4() = 0;
    virtual int ShareDataOp5() = 0;
    virtual int ShareDataOp6() = 0;
    virtual int ShareDataOp7() = 0;
    virtual int ShareDataOp8() = 0;
    virtual int ShareDataOp9() = 0;

protected:
    virtual ~IShareData();
};

class VANTREL_API ISessionClient : public IRtReferenceControl, public IShareData {
public:
    ISessionClient();
    ISessionClient(const ISessionClient& other);
    ISessionClient& operator=(const ISessionClient& other);

protected:
    ~ISessionClient() override;

public:
    virtual int SessionClientOp3() = 0;
    virtual int SessionClientOp4() = 0;
    virtual int SessionClientOp5() = 0;
    virtual int SessionClientOp6() = 0;
    virtual int SessionClientOp7() = 0;
    virtual int SessionClientOp8() = 0;
    virtual int SessionClientOp9() = 0;
    virtual int SessionClientOp10() = 0;
    virtual int SessionClientOp11() = 0;
    virtual int SessionClientOp12() = 0;
    virtual int SessionClientOp13() = 0;
    virtual int SessionClientOp14() = 0;
    virtual int SessionClientOp15() = 0;
};

class VANTREL_API ISessionClientSink {
public:
    ISessionClientSink();
    ISessionClientSink(const ISessionClientSink& other);
    ISessionClientSink& operator=(const ISessionClientSink& other);

    virtual int SessionClientSinkOp0() = 0;
    virtual int SessionClientSinkOp1() = 0;
    virtual int SessionClientSinkOp2() = 0;
    virtual int SessionClientSinkOp3() = 0;
    virtual int SessionClientSinkOp4() = 0;
    virtual int SessionClientSinkOp5() = 0;
    virtual int SessionClientSinkOp6() = 0;
    virtual int SessionClientSinkOp7() = 0;

protected:
    virtual ~ISessionClientSink();
};

class VANTREL_API IServerProvider {
public:
    IServerProvider();
    IServerProvider(const IServerProvider& other);
    IServerProvider& operator=(const IServerProvider& other);

    virtual int ServerProviderOp0() = 0;
    virtual int ServerProviderOp1() = 0;
    virtual int ServerProviderOp2() = 0;

protected:
    virtual ~IServerProvider();
};
