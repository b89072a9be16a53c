/*
 * Exercises the roster records and the privilege object built over them. Each test writes values
 * through the setters, reads them back, and then copies, assigns or changes a record to show which
 * state is shared and which is separate. Privilege answers come from a table that pairs a role, a
 * privilege word and a request with the expected result. The last two tests cover a privilege
 * object without a record and one whose record changes after it was built, where the answer
 * depends on the record's state at the time of the query.
 */
#include "session/NorvRosterInfo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace {

// The one-argument constructor leaves the virtual IP at 0, so it has to be set in a second step.
CNorvSID MakeSid(std::uint32_t packed, std::int64_t virtualIP) {
    CNorvSID sid(packed);
    sid.SetVirtualIP(virtualIP);
    return sid;
}

TEST(NorvRosterInfoTest, NodeIdsOfTheUserId) {
    CNorvRosterInfo roster;
    roster.SetUserId(MakeSid(0x12345678u, 0x55AA));
    EXPECT_EQ(roster.GetUserId().GetBuffer(), 0x12345678u);
    EXPECT_EQ(roster.GetUserId().GetVirtualIP(), 0x55AA);
    // Only the low 8 bits, the sequence, are cleared: 0x12345678 becomes 0x12345600.
    EXPECT_EQ(roster.User2NodeId(), 0x12345600u);

    // The roster's own GetNodeId is the user id as it is, sequence included.
    const CNorvSID node = roster.GetNodeId();
    EXPECT_EQ(node.GetBuffer(), 0x12345678u);
    EXPECT_EQ(node.GetVirtualIP(), 0x55AA);

    const CSessRosterInfo sess(MakeSid(0x12345678u, 0x55AA));
    EXPECT_EQ(sess.GetUserId().GetBuffer(), 0x12345678u);
    EXPECT_EQ(sess.User2NodeId(), 0x12345600u);
    // A default record holds user id 0, and clearing the sequence of 0 still gives 0.
    EXPECT_EQ(CSessRosterInfo().User2NodeId(), 0u);
}

// The role tests yield the bit itself rather than 1. Role 0xC0000000 gives 0x80000000 for host and
// 0x40000000 for presenter, so callers must test for nonzero and not compare with 1.
TEST(NorvRosterInfoTest, RoleTestsReturnTheMaskedBit) {
    struct Case {
        std::uint32_t role;
        std::uint32_t host;
        std::uint32_t presenter;
    };
    // The rows cover neither bit, each alone and both together. 0x3FFFFFFF sets every bit except
    // the two tested, so a mask that is too wide would show there.
    constexpr Case kCases[] = {
        {0x00000000u, 0u, 0u},          {0x80000000u, 0x80000000u, 0u},
        {0x40000000u, 0u, 0x40000000u}, {0xC0000000u, 0x80000000u, 0x40000000u},
        {0x3FFFFFFFu, 0u, 0u},          {0xFFFFFFFFu, 0x80000000u, 0x40000000u},
    };
    CNorvRosterInfo roster;
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "role 0x" << c.role);
        roster.SetRole(c.role);
        EXPECT_EQ(roster.GetRole(), c.role);
        // The cast puts both sides in one unsigned type, so bit 31 compares as 0x80000000 and not
        // as a negative number.
        EXPECT_EQ(static_cast<std::uint32_t>(roster.IsHost()), c.host);
        EXPECT_EQ(static_cast<std::uint32_t>(roster.IsPresentor()), c.presenter);
    }
}

TEST(NorvRosterInfoTest, WordAccessorsKeepTheirValues) {
    CNorvRosterInfo roster;
    EXPECT_EQ(roster.GetPri(), 0u);
    EXPECT_EQ(roster.GetStatus(), 0u);
    EXPECT_EQ(roster.GetImUserId(), CCmUserID());
    roster.SetPriviledge(0xDEADBEEFu);
    roster.SetStatus(0xFFFFFFFFu);
    roster.SetImUserId(CCmUserID(7, 0x80000001u));
    EXPECT_EQ(roster.GetPri(), 0xDEADBEEFu);
    EXPECT_EQ(roster.GetStatus(), 0xFFFFFFFFu);
    EXPECT_EQ(roster.GetImUserId(), CCmUserID(7, 0x80000001u));
}

TEST(NorvRosterInfoTest, TextsAreIndependentAfterSetAndCopy) {
    // The explicit length keeps the embedded NUL: five letters, the NUL and the x make 7. Built
    // from the pointer alone, the text would end after "alice".
    const CRtString name("alice\0x", 7);
    CRtString data("payload");
    CNorvRosterInfo roster;
    roster.SetImUserName(name);
    roster.SetUserData(data);
    // Changed after the setter ran, so the record must still read "payload" below.
    data[0] = 'P';
    EXPECT_EQ(roster.GetImUserName(), name);
    EXPECT_EQ(roster.GetUserData(), "payload");

    // The references change the record's own texts.
    roster.GetImUserName() += "!";
    EXPECT_EQ(roster.GetImUserName(), CRtString("alice\0x!", 8));

    // Both copies are made before the source texts change, one by construction and one by
    // assignment, so each path has to duplicate the texts.
    CNorvRosterInfo copy(roster);
    CNorvRosterInfo assigned;
    assigned = roster;
    roster.GetUserData() = "changed";
    roster.SetImUserName("bob");
    for (CNorvRosterInfo* r : {&copy, &assigned}) {
        EXPECT_EQ(r->GetUserData(), "payload");
        EXPECT_EQ(r->GetImUserName(), CRtString("alice\0x!", 8));
    }
    // The other direction: writing to a copy must not reach the source.
    copy.SetUserData("other");
    EXPECT_EQ(roster.GetUserData(), "changed");
}

TEST(NorvRosterInfoTest, SelfAssignmentLeavesTheRecordUnchanged) {
    CNorvRosterInfo roster;
    roster.SetUserId(MakeSid(0xCAFE0001u, -3));
    roster.SetRole(0x40000000u);
    roster.SetPriviledge(0x12u);
    roster.SetStatus(9);
    roster.SetImUserName(CRtString(300, 'n'));
    roster.SetUserData("data");

    // Through the alias, operator= receives its own object as the source. An assignment that
    // released its texts before reading them would lose the name and the data.
    const CNorvRosterInfo& alias = roster;
    roster = alias;
    // The argument refers to the very text that the setter is about to overwrite.
    roster.SetImUserName(roster.GetImUserName());
    roster.SetUserData(roster.GetUserData());

    EXPECT_EQ(roster.GetUserId().GetBuffer(), 0xCAFE0001u);
    EXPECT_EQ(roster.GetUserId().GetVirtualIP(), -3);
    EXPECT_EQ(roster.GetRole(), 0x40000000u);
    EXPECT_EQ(roster.GetPri(), 0x12u);
    EXPECT_EQ(roster.GetStatus(), 9u);
    EXPECT_EQ(roster.GetImUserName(), CRtString(300, 'n'));
    EXPECT_EQ(roster.GetUserData(), "data");

    CSessRosterInfo sess(MakeSid(0x00000042u, 1));
    const CSessRosterInfo& sessAlias = sess;
    sess = sessAlias;
    EXPECT_EQ(sess.GetUserId().GetBuffer(), 0x42u);
    EXPECT_EQ(sess.GetUserId().GetVirtualIP(), 1);
}

// The top four role bits. The first two are the ones IsHost and IsPresentor return; bits 29 and 28
// matter only to the privilege answers below.
constexpr std::uint32_t kHost = 0x80000000u;
constexpr std::uint32_t kPresenter = 0x40000000u;
constexpr std::uint32_t kBit29 = 0x20000000u;
constexpr std::uint32_t kBit28 = 0x10000000u;

// One query and its answer. The `what` text also becomes the test name, so it must stay unique
// after its punctuation is replaced.
struct PriCase {
    const char* what;
    std::uint32_t role;
    std::uint32_t pri;
    std::uint32_t request;
    int expected;
};

// Host, presenter and bit 29 test the request against 0xFFFA0000 whatever the
// privilege word holds; bit 28 alone follows the privilege word; no role bit
// means no privilege.
const PriCase kPriCases[] = {
    {"host, empty request", kHost, 0xFFFFFFFFu, 0u, 0},
    {"host, bit 16", kHost, 0xFFFFFFFFu, 0x10000u, 0},
    {"host, bit 17", kHost, 0u, 0x20000u, 1},
    {"host, bit 18", kHost, 0xFFFFFFFFu, 0x40000u, 0},
    {"host, bit 19", kHost, 0u, 0x80000u, 1},
    {"host, bit 31", kHost, 0u, 0x80000000u, 1},
    {"host, low bits held in pri", kHost, 0x0000FFFFu, 0x0000FFFFu, 0},
    {"host with bit 28, low bits held in pri", kHost | kBit28, 0x1u, 0x1u, 0},
    {"presenter, empty request", kPresenter, 0xFFFFFFFFu, 0u, 0},
    {"presenter, bit 16", kPresenter, 0xFFFFFFFFu, 0x10000u, 0},
    {"presenter, bit 17", kPresenter, 0u, 0x20000u, 1},
    {"presenter, bit 18", kPresenter, 0xFFFFFFFFu, 0x40000u, 0},
    {"presenter, mixed request", kPresenter, 0u, 0x40000u | 0x100000u, 1},
    {"bit 29, empty request", kBit29, 0xFFFFFFFFu, 0u, 0},
    {"bit 29, bit 16", kBit29, 0xFFFFFFFFu, 0x10000u, 0},
    {"bit 29, bit 17", kBit29, 0u, 0x20000u, 1},
    {"bit 29, bit 18", kBit29, 0xFFFFFFFFu, 0x40000u, 0},
    {"bit 28, empty request", kBit28, 0xFFFFFFFFu, 0u, 0},
    {"bit 28, bit held", kBit28, 0x00050001u, 0x40000u, 1},
    {"bit 28, bit 16 held", kBit28, 0x00050001u, 0x10000u, 1},
    {"bit 28, bit 17 not held", kBit28, 0x00050001u, 0x20000u, 0},
    {"bit 28, low bit held", kBit28, 0x00050001u, 0x1u, 1},
    {"bit 28, empty pri", kBit28, 0u, 0xFFFFFFFFu, 0},
    {"bit 28 with low role bits", kBit28 | 0x0FFFFFFFu, 0x8u, 0x8u, 1},
    {"no role, full pri", 0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
    {"low role bits only", 0x0FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
};

class RosterPriTest : public testing::TestWithParam<PriCase> {};

// For "host, bit 17", 0x20000 & 0xFFFA0000 is nonzero, so the answer is 1 although the privilege
// word is 0. For "host, bit 18", 0x40000 falls in a gap of the mask and the answer is 0 although
// the word is full. With bit 28 alone, 0x00050001 & 0x40000 is nonzero and gives 1.
TEST_P(RosterPriTest, AnswersFromRoleAndPrivileges) {
    const PriCase& c = GetParam();
    CNorvRosterInfo roster;
    roster.SetRole(c.role);
    roster.SetPriviledge(c.pri);
    const CRosterPri pri(roster);
    EXPECT_EQ(pri.bHavePri(c.request), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Roles, RosterPriTest, testing::ValuesIn(kPriCases),
                         [](const testing::TestParamInfo<PriCase>& param) {
                             std::string name;
                             for (const char* p = param.param.what; *p != '\0'; ++p) {
                                 // GoogleTest accepts only letters, digits and underscores in
                                 // these names, so "host, bit 16" becomes "host__bit_16". The cast
                                 // is needed because std::isalnum is undefined for negative char
                                 // values.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(RosterPriNoRecordTest, RefusesEveryRequest) {
    // With no record to consult, even a request for all bits gets 0.
    const CRosterPri none;
    for (std::uint32_t request : {0u, 0x10000u, 0x20000u, 0x40000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(none.bHavePri(request), 0);
    }
}

TEST(RosterPriRecordTest, FollowsTheRecordAndCopiesThePointer) {
    CNorvRosterInfo roster;
    // Built before any role is set. The later answers change without rebuilding the object,
    // because it refers to the record, which must therefore outlive it.
    CRosterPri pri(roster);
    EXPECT_EQ(pri.bHavePri(0x20000u), 0);
    roster.SetRole(kHost);
    EXPECT_EQ(pri.bHavePri(0x20000u), 1);
    roster.SetRole(kBit28);
    roster.SetPriviledge(0x4u);
    // 0x4 lies outside 0xFFFA0000, so only the privilege word can grant it, through bit 28.
    EXPECT_EQ(pri.bHavePri(0x4u), 1);

    // Assignment takes the other record; a null one refuses again.
    CNorvRosterInfo guest;
    CRosterPri other(guest);
    // From here on, `pri` answers for `guest`, which has no role yet; the rights of `roster` no
    // longer count.
    pri = other;
    EXPECT_EQ(pri.bHavePri(0x4u), 0);
    // Setting the role on `guest` after the assignment changes the answer of `pri`, which shows
    // that the pointer was taken and not a snapshot.
    guest.SetRole(kPresenter);
    EXPECT_EQ(pri.bHavePri(0x20000u), 1);
    pri = CRosterPri();
    EXPECT_EQ(pri.bHavePri(0x20000u), 0);
}

}  // namespace
