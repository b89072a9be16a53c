/*
 * Checks the table layout, object shape and copy behaviour of the session interfaces. One list
 * macro per interface pairs each operation with its slot, and is expanded twice: once to generate
 * the overrides of a probe class, once to build the cases for CheckTable. A probe operation
 * records its slot and the probe's tag and returns the slot, so a call that lands in the wrong
 * entry shows up as a wrong number. The lists, the interface declarations and the counts given to
 * CheckTable must change together.
 */
#include "compat/SessionInterfaces.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testsupport/interface_table.h"

// The tables as a program built against the headers sees them: every
// operation is called through the interface and must answer from the slot it
// is declared for, and its member pointer must name that slot's table entry.
namespace {

using vantrel::testing::CheckCopyKeepsTables;
using vantrel::testing::CheckShape;
using vantrel::testing::CheckTable;
using vantrel::testing::ProbeState;
using vantrel::testing::SlotCase;

// clang-format off
#define CONFERENCE_OPS(X) \
    X(ConferenceOp3, 3) \
    X(ConferenceOp4, 4) \
    X(ConferenceOp5, 5) \
    X(ConferenceOp6, 6) \
    X(ConferenceOp7, 7) \
    X(ConferenceOp8, 8) \
    X(ConferenceOp9, 9) \
    X(ConferenceOp10, 10) \
    X(ConferenceOp11, 11) \
    X(ConferenceOp12, 12) \
    X(ConferenceOp13, 13) \
    X(ConferenceOp14, 14) \
    X(ConferenceOp15, 15) \
    X(ConferenceOp16, 16) \
    X(ConferenceOp17, 17) \
    X(ConferenceOp18, 18) \
    X(ConferenceOp19, 19) \
    X(ConferenceOp20, 20) \
    X(ConferenceOp21, 21) \
    X(ConferenceOp22, 22) \
    X(ConferenceOp23, 23) \
    X(ConferenceOp24, 24) \
    X(ConferenceOp25, 25) \
    X(ConferenceOp26, 26) \
    X(ConferenceOp27, 27)
// Starts at 0 because this interface has no reference-counting base; the last operation takes 20
// and leaves 21 to the destructor.
#define CONFERENCE_SINK_OPS(X) \
    X(ConferenceSinkOp0, 0) \
    X(ConferenceSinkOp1, 1) \
    X(ConferenceSinkOp2, 2) \
    X(ConferenceSinkOp3, 3) \
    X(ConferenceSinkOp4, 4) \
    X(ConferenceSinkOp5, 5) \
    X(ConferenceSinkOp6, 6) \
    X(ConferenceSinkOp7, 7) \
    X(ConferenceSinkOp8, 8) \
    X(ConferenceSinkOp9, 9) \
    X(ConferenceSinkOp10, 10) \
    X(ConferenceSinkOp11, 11) \
    X(ConferenceSinkOp12, 12) \
    X(ConferenceSinkOp13, 13) \
    X(ConferenceSinkOp14, 14) \
    X(ConferenceSinkOp15, 15) \
    X(ConferenceSinkOp16, 16) \
    X(ConferenceSinkOp17, 17) \
    X(ConferenceSinkOp18, 18) \
    X(ConferenceSinkOp19, 19) \
    X(ConferenceSinkOp20, 20)
// Expanded in two probes, ShareDataProbe and SessionClientProbe, since ISessionClient inherits
// these operations in its second table.
#define SHARE_DATA_OPS(X) \
    X(ShareDataOp0, 0) \
    X(ShareDataOp1, 1) \
    X(ShareDataOp2, 2) \
    X(ShareDataOp3, 3) \
    X(ShareDataOp4, 4) \
    X(ShareDataOp5, 5) \
    X(ShareDataOp6, 6) \
    X(ShareDataOp7, 7) \
    X(ShareDataOp8, 8) \
    X(ShareDataOp9, 9)
// Numbering begins at 3: slots 0 and 1 belong to the reference-counting base and 2 to the
// destructor.
#define SESSION_CLIENT_OPS(X) \
    X(SessionClientOp3, 3) \
    X(SessionClientOp4, 4) \
    X(SessionClientOp5, 5) \
    X(SessionClientOp6, 6) \
    X(SessionClientOp7, 7) \
    X(SessionClientOp8, 8) \
    X(SessionClientOp9, 9) \
    X(SessionClientOp10, 10) \
    X(SessionClientOp11, 11) \
    X(SessionClientOp12, 12) \
    X(SessionClientOp13, 13) \
    X(SessionClientOp14, 14) \
    X(SessionClientOp15, 15)
// Eight operations in slots 0 to 7, with the destructor after them in slot 8.
#define SESSION_CLIENT_SINK_OPS(X) \
    X(SessionClientSinkOp0, 0) \
    X(SessionClientSinkOp1, 1) \
    X(SessionClientSinkOp2, 2) \
    X(SessionClientSinkOp3, 3) \
    X(SessionClientSinkOp4, 4) \
    X(SessionClientSinkOp5, 5) \
    X(SessionClientSinkOp6, 6) \
    X(SessionClientSinkOp7, 7)
// Three operations in slots 0 to 2, with the destructor after them in slot 3.
#define SERVER_PROVIDER_OPS(X) \
    X(ServerProviderOp0, 0) \
    X(ServerProviderOp1, 1) \
    X(ServerProviderOp2, 2)
// clang-format on

#define VANTREL_PROBE_OP(name, slot) \
    int name() override {            \
        m_nLastSlot = slot;          \
        m_cAnswerer = Tag;           \
        return slot;                 \
    }

// Tag makes each instantiation a separate class with its own table, so the recorded letter tells
// which class answered a call. For ConferenceProbe<'a'>, calling ConferenceOp5 records slot 5 and
// 'a' and returns 5.
template <char Tag>
class ConferenceProbe final : public IConference, public ProbeState {
public:
    std::uint32_t AddReference() override { return Answer(0); }
    std::uint32_t ReleaseReference() override { return Answer(1); }
    CONFERENCE_OPS(VANTREL_PROBE_OP)

private:
    // Does the recording of VANTREL_PROBE_OP for the two reference operations, which return
    // std::uint32_t and so cannot come from the macro, whose overrides return int.
    std::uint32_t Answer(int slot) {
        m_nLastSlot = slot;
        m_cAnswerer = Tag;
        return static_cast<std::uint32_t>(slot);
    }
};

template <char Tag>
class ConferenceSinkProbe final : public IConferenceSink, public ProbeState {
public:
    CONFERENCE_SINK_OPS(VANTREL_PROBE_OP)
};

template <char Tag>
class ShareDataProbe final : public IShareData, public ProbeState {
public:
    SHARE_DATA_OPS(VANTREL_PROBE_OP)
};

// Overrides the operations of both tables in one object. Their slot numbers overlap, for example
// SessionClientOp5 and ShareDataOp5 both answer 5, so a slot number alone does not say which table
// was used; the test keeps a separate case list for each.
template <char Tag>
class SessionClientProbe final : public ISessionClient, public ProbeState {
public:
    std::uint32_t AddReference() override { return Answer(0); }
    std::uint32_t ReleaseReference() override { return Answer(1); }
    SESSION_CLIENT_OPS(VANTREL_PROBE_OP)
    SHARE_DATA_OPS(VANTREL_PROBE_OP)

private:
    // Repeats the helper of ConferenceProbe, as the reference operations fill slots 0 and 1 here
    // too.
    std::uint32_t Answer(int slot) {
        m_nLastSlot = slot;
        m_cAnswerer = Tag;
        return static_cast<std::uint32_t>(slot);
    }
};

template <char Tag>
class SessionClientSinkProbe final : public ISessionClientSink, public ProbeState {
public:
    SESSION_CLIENT_SINK_OPS(VANTREL_PROBE_OP)
};

template <char Tag>
class ServerProviderProbe final : public IServerProvider, public ProbeState {
public:
    SERVER_PROVIDER_OPS(VANTREL_PROBE_OP)
};

TEST(SessionInterfaceTableTest, IConference) {
    ConferenceProbe<'a'> probe;
    // X is defined just for this list and removed after it, so the next test can define it again
    // for its own interface.
    std::vector<SlotCase<IConference>> cases = {VANTREL_SLOT(IConference, AddReference, 0),
                                                VANTREL_SLOT(IConference, ReleaseReference, 1),
#define X(name, slot) VANTREL_SLOT(IConference, name, slot),
                                                CONFERENCE_OPS(X)
#undef X
    };
    // The 28 slots are 2 reference operations, the destructor in slot 2 and 25 operations in slots
    // 3 to 27.
    CheckTable<IConference>(probe, cases, 28, 2);
}

TEST(SessionInterfaceTableTest, IConferenceSink) {
    ConferenceSinkProbe<'a'> probe;
    std::vector<SlotCase<IConferenceSink>> cases = {
#define X(name, slot) VANTREL_SLOT(IConferenceSink, name, slot),
        CONFERENCE_SINK_OPS(X)
#undef X
    };
    // 21 operations plus the destructor, which comes last in slot 21.
    CheckTable<IConferenceSink>(probe, cases, 22, 21);
}

TEST(SessionInterfaceTableTest, IShareData) {
    ShareDataProbe<'a'> probe;
    std::vector<SlotCase<IShareData>> cases = {
#define X(name, slot) VANTREL_SLOT(IShareData, name, slot),
        SHARE_DATA_OPS(X)
#undef X
    };
    // 10 operations plus the destructor in slot 10.
    CheckTable<IShareData>(probe, cases, 11, 10);
}

TEST(SessionInterfaceTableTest, ISessionClientBothTables) {
    SessionClientProbe<'a'> probe;
    // Holds only the operations reached through the first table; the IShareData ones go into a
    // list of their own below.
    std::vector<SlotCase<ISessionClient>> first = {
        VANTREL_SLOT(ISessionClient, AddReference, 0),
        VANTREL_SLOT(ISessionClient, ReleaseReference, 1),
#define X(name, slot) VANTREL_SLOT(ISessionClient, name, slot),
        SESSION_CLIENT_OPS(X)
#undef X
    };
    // 2 reference operations, the destructor and 13 operations in slots 3 to 15 make 16.
    CheckTable<ISessionClient>(probe, first, 16, 2);

    // The second table is IShareData's, one pointer width into the object.
    std::vector<SlotCase<ISessionClient>> second = {
#define X(name, slot) VANTREL_SLOT(ISessionClient, name, slot),
        SHARE_DATA_OPS(X)
#undef X
    };
    // The counts match the IShareData test, because the second table keeps that interface's shape.
    // The last argument is the byte offset of its table pointer, 8 on a 64-bit platform.
    CheckTable<ISessionClient>(probe, second, 11, 10, sizeof(void*));

    ISessionClient& client = probe;
    // The conversion to the second base moves the address past the first table pointer; the next
    // check measures that shift in bytes.
    IShareData& shareData = client;
    EXPECT_EQ(reinterpret_cast<char*>(&shareData) - reinterpret_cast<char*>(&client),
              static_cast<std::ptrdiff_t>(sizeof(void*)));
    // Through the IShareData view alone the same object answers.
    probe.m_nLastSlot = -1;
    // The call enters with the address of the IShareData part and has to be adjusted back to the
    // whole object before the override runs.
    EXPECT_EQ(shareData.ShareDataOp9(), 9);
    // The field was set to -1, which is no slot, so a 9 here shows that the call reached this very
    // probe; the return value alone would not prove it.
    EXPECT_EQ(probe.m_nLastSlot, 9);
}

TEST(SessionInterfaceTableTest, ISessionClientSink) {
    SessionClientSinkProbe<'a'> probe;
    std::vector<SlotCase<ISessionClientSink>> cases = {
#define X(name, slot) VANTREL_SLOT(ISessionClientSink, name, slot),
        SESSION_CLIENT_SINK_OPS(X)
#undef X
    };
    // 8 operations plus the destructor in slot 8.
    CheckTable<ISessionClientSink>(probe, cases, 9, 8);
}

TEST(SessionInterfaceTableTest, IServerProvider) {
    ServerProviderProbe<'a'> probe;
    std::vector<SlotCase<IServerProvider>> cases = {
#define X(name, slot) VANTREL_SLOT(IServerProvider, name, slot),
        SERVER_PROVIDER_OPS(X)
#undef X
    };
    // 3 operations plus the destructor in slot 3.
    CheckTable<IServerProvider>(probe, cases, 4, 3);
}

TEST(InterfaceShapeTest, TablePointersOnlyWithProtectedDestructors) {
    CheckShape<IConference, 1, true>();
    CheckShape<IConferenceSink, 1, true>();
    CheckShape<IShareData, 1, true>();
    // The only interface here with two table pointers, one from each of its bases.
    CheckShape<ISessionClient, 2, true>();
    CheckShape<ISessionClientSink, 1, true>();
    CheckShape<IServerProvider, 1, true>();
}

TEST(InterfaceCopyTest, AssignmentAndCopyKeepEachObjectsTable) {
    // The probe is passed as a template, not as a class, so the helper can choose the tags itself.
    // The lambda makes one virtual call, which leaves its mark in whichever object answers.
    CheckCopyKeepsTables<IConference, ConferenceProbe>([](IConference& i) { i.ConferenceOp27(); });
    CheckCopyKeepsTables<IConferenceSink, ConferenceSinkProbe>(
        [](IConferenceSink& i) { i.ConferenceSinkOp0(); });
    CheckCopyKeepsTables<IShareData, ShareDataProbe>([](IShareData& i) { i.ShareDataOp5(); });
    // Calls one operation through each table, since a copy could keep the first table pointer
    // intact and still disturb the second.
    CheckCopyKeepsTables<ISessionClient, SessionClientProbe>([](ISessionClient& i) {
        i.SessionClientOp15();
        static_cast<IShareData&>(i).ShareDataOp0();
    });
    CheckCopyKeepsTables<ISessionClientSink, SessionClientSinkProbe>(
        [](ISessionClientSink& i) { i.SessionClientSinkOp7(); });
    CheckCopyKeepsTables<IServerProvider, ServerProviderProbe>(
        [](IServerProvider& i) { i.ServerProviderOp2(); });
}

}  // namespace
