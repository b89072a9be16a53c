/*
 * Checks that the update records own what they carry and that the smaller records copy every part.
 * Helpers build session records with known field values, and the tests wrap them in update
 * records, change the originals and look for leaks into the copies. One template runs copy
 * construction, assignment and self-assignment for every update record type, with a lambda per
 * type to check the contents. The later tests turn to the sub-conference flag, the address and
 * user-data records, and the plain word arrays.
 */
#include "session/NorvSessionRecords.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Outside the three named values. The enum has a fixed 32-bit underlying type, so any such value
// is valid and must be stored unchanged.
constexpr auto kSomeType = static_cast<CUpdateType>(0xFEDCBA98u);

// Each field gets a different number, so a copy that mixed up two fields would be caught.
CNorvResource MakeResource(const char* text) {
    CNorvResource r;
    r.m_nField0 = 1;
    r.m_strText = text;
    r.m_nField1 = 2;
    r.m_nField2 = 3;
    return r;
}

CNorvChannel MakeChannel(const char* text) {
    CNorvChannel c;
    c.m_nField0 = 4;
    c.m_nField1 = 5;
    c.m_strText = text;
    c.m_nField2 = 6;
    return c;
}

// `sub` ends up in the nested detail record, where IsSubConference reads it.
CNorvSubConference MakeSubConference(const char* text, std::uint32_t sub) {
    CNorvSubConference s;
    s.m_nField0 = 8;
    s.m_DetailInfo.m_nField0 = 9;
    s.m_DetailInfo.m_strText = text;
    s.m_DetailInfo.m_nSubConference = sub;
    return s;
}

TEST(UpdateRecordTest, HoldAnIndependentCopyOfTheRecord) {
    CNorvResource resource = MakeResource("resource");
    CUpdateResource updResource(resource, kSomeType);
    // The original changes after the update record was built; the checks below must still see the
    // old text.
    resource.m_strText = "changed";
    EXPECT_EQ(updResource.m_Resource.m_strText, "resource");
    EXPECT_EQ(updResource.m_Resource.m_nField0, 1u);
    EXPECT_EQ(updResource.m_Resource.m_nField2, 3u);
    EXPECT_EQ(updResource.m_UpdateType, kSomeType);

    CNorvChannel channel = MakeChannel("channel");
    CUpdateChannel updChannel(channel, UPDATE_TYPE_MODIFY);
    channel.m_strText.clear();
    EXPECT_EQ(updChannel.m_Channel.m_strText, "channel");
    EXPECT_EQ(updChannel.m_Channel.m_nField2, 6u);
    EXPECT_EQ(updChannel.m_UpdateType, UPDATE_TYPE_MODIFY);
    // The constructor takes no identifier, so packed word and virtual IP both start at 0.
    EXPECT_EQ(updChannel.m_Sid.GetBuffer(), 0u);
    EXPECT_EQ(updChannel.m_Sid.GetVirtualIP(), 0);

    CNorvRosterInfo roster;
    roster.SetImUserName("carol");
    roster.SetRole(0x80000000u);
    CUpdateRoster updRoster(UPDATE_TYPE_REMOVE, roster);
    roster.SetImUserName("dave");
    EXPECT_EQ(updRoster.m_Roster.GetImUserName(), "carol");
    EXPECT_EQ(updRoster.m_Roster.GetRole(), 0x80000000u);
    EXPECT_EQ(updRoster.m_UpdateType, UPDATE_TYPE_REMOVE);

    CNorvSID sid(0x12345678u);
    sid.SetVirtualIP(77);
    // The session record is a temporary that dies at the end of this statement, so the checks
    // below can only succeed on a copy held by the update record.
    CUpdateSessRoster updSess(kSomeType, CSessRosterInfo(sid));
    EXPECT_EQ(updSess.m_Roster.User2NodeId(), 0x12345600u);
    EXPECT_EQ(updSess.m_Roster.GetUserId().GetVirtualIP(), 77);
    EXPECT_EQ(updSess.m_UpdateType, kSomeType);

    CNorvSubConference sub = MakeSubConference("detail", 0x100u);
    CUpdateSubConference updSub(UPDATE_TYPE_ADD, sub);
    sub.m_DetailInfo.m_strText = "gone";
    EXPECT_EQ(updSub.m_SubConference.m_DetailInfo.m_strText, "detail");
    EXPECT_EQ(updSub.m_SubConference.m_nField0, 8u);
    EXPECT_EQ(updSub.m_UpdateType, UPDATE_TYPE_ADD);
}

// Copy construction, assignment over a record with other contents, and
// self-assignment, for one update record type.
template <class T, class Check>
void CheckCopies(const T& original, T other, Check check) {
    // `original` is read-only here, while `other` is passed by value and can be overwritten
    // freely. The same check runs after each step, so it must describe the contents of `original`.
    T copy(original);
    check(copy);
    other = original;
    check(other);
    const T& alias = other;
    // `alias` refers to `other`, which makes this a self-assignment; the returned reference must
    // name the target.
    T& result = (other = alias);
    EXPECT_EQ(&result, &other);
    check(other);
}

TEST(UpdateRecordTest, CopiesAndAssignmentsCopyEveryPart) {
    // The target starts with a different text and update type, so an assignment that skipped
    // either would fail the check.
    CheckCopies(CUpdateResource(MakeResource("r"), kSomeType),
                CUpdateResource(MakeResource("other resource"), UPDATE_TYPE_ADD),
                [](CUpdateResource& u) {
                    EXPECT_EQ(u.m_Resource.m_strText, "r");
                    EXPECT_EQ(u.m_Resource.m_nField1, 2u);
                    EXPECT_EQ(u.m_UpdateType, kSomeType);
                });

    CUpdateChannel channel(MakeChannel("c"), kSomeType);
    // Set after construction, because the constructor leaves the identifier at 0 and a copy that
    // dropped it would otherwise go unnoticed.
    channel.m_Sid = CNorvSID(0x9ABCDEF0u);
    channel.m_Sid.SetVirtualIP(-9);
    CheckCopies(channel, CUpdateChannel(MakeChannel("other"), UPDATE_TYPE_ADD),
                [](CUpdateChannel& u) {
                    EXPECT_EQ(u.m_Channel.m_strText, "c");
                    EXPECT_EQ(u.m_UpdateType, kSomeType);
                    EXPECT_EQ(u.m_Sid.GetBuffer(), 0x9ABCDEF0u);
                    EXPECT_EQ(u.m_Sid.GetVirtualIP(), -9);
                });

    CNorvRosterInfo roster;
    // The source holds a long text and the target an empty one, so the assignment has to grow the
    // target's text.
    roster.SetUserData(CRtString(1000, 'u'));
    roster.SetStatus(3);
    CheckCopies(CUpdateRoster(kSomeType, roster), CUpdateRoster(UPDATE_TYPE_ADD, CNorvRosterInfo()),
                [](CUpdateRoster& u) {
                    EXPECT_EQ(u.m_Roster.GetUserData(), CRtString(1000, 'u'));
                    EXPECT_EQ(u.m_Roster.GetStatus(), 3u);
                    EXPECT_EQ(u.m_UpdateType, kSomeType);
                });

    CheckCopies(CUpdateSessRoster(kSomeType, CSessRosterInfo(CNorvSID(0x11u))),
                CUpdateSessRoster(UPDATE_TYPE_ADD, CSessRosterInfo()), [](CUpdateSessRoster& u) {
                    EXPECT_EQ(u.m_Roster.GetUserId().GetBuffer(), 0x11u);
                    EXPECT_EQ(u.m_UpdateType, kSomeType);
                });

    // The flag is 1 in the source and 0 in the target, so IsSubConference must turn from 0 to 1 on
    // assignment.
    CheckCopies(CUpdateSubConference(kSomeType, MakeSubConference("s", 1)),
                CUpdateSubConference(UPDATE_TYPE_ADD, MakeSubConference("other", 0)),
                [](CUpdateSubConference& u) {
                    EXPECT_EQ(u.m_SubConference.m_DetailInfo.m_strText, "s");
                    EXPECT_EQ(u.m_SubConference.m_DetailInfo.IsSubConference(), 1);
                    EXPECT_EQ(u.m_UpdateType, kSomeType);
                });
}

TEST(ConfDetailInfoTest, IsSubConferenceIsOneForAnyNonzeroField) {
    CConfDetailInfo detail;
    EXPECT_EQ(detail.IsSubConference(), 0);
    // 0x100 has a zero low byte and 0x80000000 is negative as an int, so a narrowed value or a
    // "greater than zero" test would fail here.
    for (std::uint32_t value : {1u, 0x100u, 0x80000000u, 0xFFFFFFFFu}) {
        detail.m_nSubConference = value;
        EXPECT_EQ(detail.IsSubConference(), 1) << value;
    }
}

TEST(NorvDataIPAddressTest, CopyTakesBothEntriesIndependently) {
    CNorvDataIPAddress address;
    // 0xFFFF is the largest 16-bit value, and the last word has its top bit set, so truncation
    // would show in either.
    address.m_Address[0] = {"10.1.2.3", 0xFFFF, 0x80000001u};
    // Length 9 covers seven visible characters, the embedded NUL and the z after it.
    address.m_Address[1] = {CRtString("fe80::1\0z", 9), 443, 2};
    const CNorvDataIPAddress copy(address);
    address.m_Address[0].m_strText = "x";
    address.m_Address[1].m_strText.clear();
    EXPECT_EQ(copy.m_Address[0].m_strText, "10.1.2.3");
    EXPECT_EQ(copy.m_Address[0].m_nShort, 0xFFFF);
    EXPECT_EQ(copy.m_Address[0].m_nWord, 0x80000001u);
    EXPECT_EQ(copy.m_Address[1].m_strText, CRtString("fe80::1\0z", 9));
    EXPECT_EQ(copy.m_Address[1].m_nShort, 443);
    EXPECT_EQ(copy.m_Address[1].m_nWord, 2u);
}

using Entries = std::vector<CUserDataInfo::Entry>;

// The list is copied in, so the record does not depend on the caller's vector.
CUserDataInfo MakeUserData(std::uint16_t value, const char* text, const Entries& list) {
    CUserDataInfo info;
    info.m_nShort = value;
    info.m_strText = text;
    info.m_List = list;
    return info;
}

TEST(UserDataInfoTest, CopiesAnEmptyAndAFullList) {
    // An empty list must copy to an empty list, with the 16-bit value still carried over.
    const CUserDataInfo empty = MakeUserData(7, "", {});
    const CUserDataInfo emptyCopy(empty);
    EXPECT_EQ(emptyCopy.m_nShort, 7);
    EXPECT_TRUE(emptyCopy.m_strText.empty());
    EXPECT_TRUE(emptyCopy.m_List.empty());

    const Entries entries = {{1, 2}, {0xFFFFFFFFu, 0}, {5, 6}};
    CUserDataInfo full = MakeUserData(0xABCD, "text", entries);
    const CUserDataInfo fullCopy(full);
    // Changing an element in place tells a deep copy of the list from shared storage.
    full.m_List[0].m_nWord0 = 99;
    full.m_strText = "changed";
    EXPECT_EQ(fullCopy.m_nShort, 0xABCD);
    EXPECT_EQ(fullCopy.m_strText, "text");
    EXPECT_EQ(fullCopy.m_List, entries);
}

TEST(UserDataInfoTest, AssignmentTakesTheSourceLengthAndEntries) {
    const Entries longList = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    const Entries shortList = {{9, 8}};
    CUserDataInfo target = MakeUserData(1, "long", longList);
    // CUserDataInfo declares copy operations and no move ones, so even this temporary goes through
    // the copying operator=. The list shrinks from four entries to one, and no old entry may
    // remain.
    target = MakeUserData(2, "short", shortList);
    EXPECT_EQ(target.m_nShort, 2);
    EXPECT_EQ(target.m_strText, "short");
    EXPECT_EQ(target.m_List, shortList);

    // Shrinks to nothing: an empty source must clear the target's list.
    target = MakeUserData(3, "", {});
    EXPECT_TRUE(target.m_List.empty());

    target = MakeUserData(4, "again", longList);
    const CUserDataInfo& alias = target;
    // The four entries must survive when the list is assigned to itself.
    CUserDataInfo& result = (target = alias);
    EXPECT_EQ(&result, &target);
    EXPECT_EQ(target.m_nShort, 4);
    EXPECT_EQ(target.m_strText, "again");
    EXPECT_EQ(target.m_List, longList);
}

TEST(UserDataInfoTest, DestroysADerivedRecordThroughItsOwnType) {
    // The counter lives outside the object, so it can still be read after the object is gone.
    struct Derived : CUserDataInfo {
        explicit Derived(int* count) : destroyed(count) {}
        ~Derived() override { ++*destroyed; }
        int* destroyed;
    };
    int destroyed = 0;
    CUserDataInfo* info = new Derived(&destroyed);
    info->m_List.assign(100, {1, 2});
    // Deleting through the base pointer is valid only because that destructor is virtual. The
    // derived destructor runs first and counts once, then the base part releases the 100 entries.
    delete info;
    EXPECT_EQ(destroyed, 1);
}

TEST(PlainRecordTest, AssignmentsCopyEveryWord) {
    VirtualIPParser parser(0x01020304u, 0xFFFFFFFFu);
    VirtualIPParser parserCopy;
    VirtualIPParser& parserResult = (parserCopy = parser);
    EXPECT_EQ(&parserResult, &parserCopy);
    EXPECT_EQ(parserCopy.m_nWord[0], 0x01020304u);
    EXPECT_EQ(parserCopy.m_nWord[1], 0xFFFFFFFFu);
    // `parserResult` refers to `parserCopy`, so this assigns the record to itself.
    parserCopy = parserResult;
    EXPECT_EQ(parserCopy.m_nWord[0], 0x01020304u);

    CUpdatePriviledge priv;
    for (int i = 0; i < 6; ++i) {
        // Gives 0x11111111 up to 0x66666666, six different words, so a skipped or swapped word is
        // visible.
        priv.m_nWord[i] = 0x11111111u * static_cast<std::uint32_t>(i + 1);
    }
    CUpdatePriviledge privCopy;
    CUpdatePriviledge& privResult = (privCopy = priv);
    EXPECT_EQ(&privResult, &privCopy);
    // Self-assignment again, through the reference returned above; all six words must hold.
    privCopy = privResult;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(privCopy.m_nWord[i], priv.m_nWord[i]) << i;
    }
}

}  // namespace
