// Linked against libvantrel.so alone: every member used here must be exported.
#include <gtest/gtest.h>

#include <cstdint>

#include "session/NorvRosterInfo.h"
#include "session/NorvSID.h"
#include "session/NorvSessionRecords.h"
#include "session/SessionInterfaces.h"

namespace {

// Minimal client for calls through the interface tables. Each operation returns its own number,
// with 100 added for the ShareData ones, so a call that lands in the wrong virtual slot gives a
// value the test does not expect. Counting references never deletes the object, which lets the
// test keep it on the stack.
class Client final : public ISessionClient {
public:
    std::uint32_t AddReference() override { return ++m_nRefs; }
    std::uint32_t ReleaseReference() override { return --m_nRefs; }
    int SessionClientOp3() override { return 3; }
    int SessionClientOp4() override { return 4; }
    int SessionClientOp5() override { return 5; }
    int SessionClientOp6() override { return 6; }
    int SessionClientOp7() override { return 7; }
    int SessionClientOp8() override { return 8; }
    int SessionClientOp9() override { return 9; }
    int SessionClientOp10() override { return 10; }
    int SessionClientOp11() override { return 11; }
    int SessionClientOp12() override { return 12; }
    int SessionClientOp13() override { return 13; }
    int SessionClientOp14() override { return 14; }
    int SessionClientOp15() override { return 15; }
    int ShareDataOp0() override { return 100; }
    int ShareDataOp1() override { return 101; }
    int ShareDataOp2() override { return 102; }
    int ShareDataOp3() override { return 103; }
    int ShareDataOp4() override { return 104; }
    int ShareDataOp5() override { return 105; }
    int ShareDataOp6() override { return 106; }
    int ShareDataOp7() override { return 107; }
    int ShareDataOp8() override { return 108; }
    int ShareDataOp9() override { return 109; }

private:
    std::uint32_t m_nRefs = 0;
};

TEST(SessionExportsTest, ProgramUsesTheLibrarysMembers) {
    CNorvRosterInfo roster;
    roster.SetUserId(CNorvSID(0x12345678u));
    roster.SetRole(0x80000000u);
    roster.SetImUserName("eve");
    // The node id is the user id with its low eight bits, the sequence field of the packed word,
    // cleared: 0x12345678 becomes 0x12345600. Both ways of asking must agree.
    EXPECT_EQ(roster.User2NodeId(), 0x12345600u);
    EXPECT_EQ(roster.GetUserId().GetNodeId().GetBuffer(), 0x12345600u);
    EXPECT_EQ(CRosterPri(roster).bHavePri(0x20000u), 1);

    const CUpdateRoster update(UPDATE_TYPE_ADD, roster);
    CUpdateRoster copy(update);
    // The name must survive two steps: from roster into update, then from update into copy.
    EXPECT_EQ(copy.m_Roster.GetImUserName(), "eve");

    CUserDataInfo info;
    info.m_List.push_back({1, 2});
    const CUserDataInfo infoCopy(info);
    EXPECT_EQ(infoCopy.m_List.size(), 1u);

    Client client;
    ISessionClient& asClient = client;
    // Client names only ISessionClient as its base, so this conversion relies on ISessionClient
    // deriving from IShareData.
    IShareData& asShareData = client;
    EXPECT_EQ(asClient.AddReference(), 1u);
    EXPECT_EQ(asClient.SessionClientOp15(), 15);
    EXPECT_EQ(asShareData.ShareDataOp9(), 109);
}

}  // namespace
