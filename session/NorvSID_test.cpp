/*
 * Pins down the identifier's bit layout from both directions: one table drives the accessors and
 * the packing constructor, so a shift or mask that differs between them shows up. The virtual IP
 * is set apart from the packed word, and the tests check that changing it leaves that word alone.
 * The rest covers node identifiers, ordering and assignment, where the question is which of the
 * stored parts take part.
 */
#include "session/NorvSID.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// A packed word and the fields it must split into. For example, 0x12345678 holds server id 0x12,
// type 3, node sequence 0x456 and sequence 0x78.
struct PackedFields {
    std::uint32_t packed;
    std::uint32_t sequence;
    std::uint32_t nodeSequence;
    std::uint32_t type;
    std::uint32_t serverId;
};

// Each field alone at its limit shows the field boundaries.
constexpr PackedFields kPackedCases[] = {
    {0x12345678u, 0x78u, 0x456u, 3u, 0x12u},   {0x00000000u, 0u, 0u, 0u, 0u},
    {0xFFFFFFFFu, 0xFFu, 0xFFFu, 0xFu, 0xFFu}, {0x000000FFu, 0xFFu, 0u, 0u, 0u},
    {0x000FFF00u, 0u, 0xFFFu, 0u, 0u},         {0x00F00000u, 0u, 0u, 0xFu, 0u},
    {0xFF000000u, 0u, 0u, 0u, 0xFFu},
};

TEST(NorvSIDTest, AccessorsReadTheBitFieldsOfThePackedWord) {
    for (const PackedFields& c : kPackedCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "packed 0x" << c.packed);
        const CNorvSID sid(c.packed);
        EXPECT_EQ(sid.GetSequence(), c.sequence);
        EXPECT_EQ(sid.GetNodeSequence(), c.nodeSequence);
        EXPECT_EQ(static_cast<std::uint32_t>(sid.GetType()), c.type);
        EXPECT_EQ(sid.GetServerId(), c.serverId);
        EXPECT_EQ(sid.GetBuffer(), c.packed);
        EXPECT_EQ(sid.GetHashValue(), c.packed);
        // The packed-word constructor leaves the virtual IP at 0.
        EXPECT_EQ(sid.GetVirtualIP(), 0);
    }
}

TEST(NorvSIDTest, FiveArgumentConstructorPacksWhatTheAccessorsRead) {
    for (const PackedFields& c : kPackedCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "packed 0x" << c.packed);
        // Every byte of this virtual IP is different, so swapped halves would be noticed.
        const CNorvSID sid(static_cast<CNorvSID::IType>(c.type), c.serverId, c.nodeSequence,
                           c.sequence, 0x0102030405060708);
        EXPECT_EQ(sid.GetBuffer(), c.packed);
        EXPECT_EQ(sid.GetVirtualIP(), 0x0102030405060708);
    }
    // Values wider than their field are cut and do not spill into the others.
    const CNorvSID wide(static_cast<CNorvSID::IType>(0x13u), 0x1AAu, 0x1BBBu, 0x1CCu, 0);
    // Type 0x13 is cut to 3, server id 0x1AA to 0xAA, node sequence 0x1BBB to 0xBBB and sequence
    // 0x1CC to 0xCC, which packs to 0xAA3BBBCC.
    EXPECT_EQ(wide.GetBuffer(), 0xAA3BBBCCu);
}

TEST(NorvSIDTest, DefaultIsAllZero) {
    const CNorvSID sid;
    EXPECT_EQ(sid.GetBuffer(), 0u);
    EXPECT_EQ(sid.GetVirtualIP(), 0);
}

TEST(NorvSIDTest, VirtualIPKeepsAllSixtyFourBits) {
    // The values stress the split into halves. If the low half of 0x00000001FFFFFFFF were
    // sign-extended when joined, the result would be -1.
    constexpr std::int64_t kValues[] = {
        0, 1, -1, -2, INT64_MIN, INT64_MAX, 0x00000001FFFFFFFF, 0x7FFFFFFF00000000};
    CNorvSID sid(0x12345678u);
    for (std::int64_t value : kValues) {
        sid.SetVirtualIP(value);
        EXPECT_EQ(sid.GetVirtualIP(), value);
        EXPECT_EQ(sid.GetBuffer(), 0x12345678u);
    }
}

TEST(NorvSIDTest, NodeIdClearsOnlyTheSequence) {
    CNorvSID sid(0x12345678u);
    // Negative and wider than 32 bits, so both halves and the sign have to survive the rebuild.
    sid.SetVirtualIP(-0x123456789A);
    const CNorvSID node = sid.GetNodeId();
    EXPECT_EQ(node.GetBuffer(), 0x12345600u);
    EXPECT_EQ(node.GetSequence(), 0u);
    EXPECT_EQ(node.GetNodeSequence(), 0x456u);
    EXPECT_EQ(static_cast<std::uint32_t>(node.GetType()), 3u);
    EXPECT_EQ(node.GetServerId(), 0x12u);
    EXPECT_EQ(node.GetVirtualIP(), -0x123456789A);
    // The source is untouched.
    EXPECT_EQ(sid.GetBuffer(), 0x12345678u);
}

TEST(NorvSIDTest, ComparisonsLookOnlyAtThePackedWordUnsigned) {
    CNorvSID a(0x12345678u);
    CNorvSID b(0x12345678u);
    a.SetVirtualIP(1);
    b.SetVirtualIP(2);
    // Neither is less nor greater, although the virtual IPs are 1 and 2.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(a > b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(b > a);

    // Server id 0x80 and above must compare above, not below (no sign).
    const CNorvSID high(0x80000000u);
    const CNorvSID low(0x7FFFFFFFu);
    // Read as signed, 0x80000000 would be the smallest value and all four results would flip.
    EXPECT_TRUE(low < high);
    EXPECT_TRUE(high > low);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low > high);
}

TEST(NorvSIDTest, AssignmentCopiesTheWholeIdentifier) {
    CNorvSID source(0xA1B2C3D4u);
    source.SetVirtualIP(INT64_MIN + 5);
    CNorvSID target(0x11111111u);
    target.SetVirtualIP(7);
    CNorvSID& result = (target = source);
    EXPECT_EQ(&result, &target);
    EXPECT_EQ(target.GetBuffer(), 0xA1B2C3D4u);
    EXPECT_EQ(target.GetVirtualIP(), INT64_MIN + 5);

    const CNorvSID& alias = target;
    // Self-assignment through a reference must keep both the packed word and the virtual IP.
    target = alias;
    EXPECT_EQ(target.GetBuffer(), 0xA1B2C3D4u);
    EXPECT_EQ(target.GetVirtualIP(), INT64_MIN + 5);
}

}  // namespace
