#pragma once
// Checks of an interface's table as a program built against its header sees
// it: every operation called through the interface answers from the slot it is
// declared for, and its member pointer names that slot's table entry. Used by
// the tests of the session interfaces and of the two engine interfaces.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <type_traits>
#include <vector>

namespace vantrel::testing {

// A pointer to a virtual member function in this platform's C++ ABI: the table
// entry's byte offset (plus 1 where the low bit of `ptr` marks "virtual",
// shifted one bit in `adj` on ARM) and the this-adjustment.
struct MemberPointerBits {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
};

struct TableEntry {
    std::size_t index;
    std::ptrdiff_t adjust;
};

template <class Iface, class C, class R, class... A>
TableEntry EntryOf(R (C::*pmf)(A...)) {
    R (Iface::*converted)(A...) = pmf;
    static_assert(sizeof(converted) == sizeof(MemberPointerBits));
    MemberPointerBits bits;
    std::memcpy(&bits, &converted, sizeof bits);
#if defined(__arm__) || defined(__aarch64__)
    EXPECT_EQ(bits.adj & 1, 1) << "not a virtual member";
    return {bits.ptr / sizeof(void*), bits.adj >> 1};
#else
    EXPECT_EQ(bits.ptr & 1u, 1u) << "not a virtual member";
    return {(bits.ptr - 1) / sizeof(void*), bits.adj};
#endif
}

template <class Iface>
struct SlotCase {
    int slot;
    TableEntry entry;
    std::function<void(Iface&)> call;
};

// Operations hold `slotCount` slots with the destructor at `destructorSlot`
// (-1: none). A virtual destructor fills two entries of the table, so an
// operation after it sits one entry further than its slot.
template <class Iface, class Probe>
void CheckTable(Probe& probe, const std::vector<SlotCase<Iface>>& cases, int slotCount,
                int destructorSlot, std::ptrdiff_t adjust = 0) {
    std::set<int> seen;
    for (const SlotCase<Iface>& c : cases) {
        SCOPED_TRACE(::testing::Message() << "slot " << c.slot);
        EXPECT_TRUE(seen.insert(c.slot).second);
        EXPECT_NE(c.slot, destructorSlot);
        EXPECT_LT(c.slot, slotCount);
        probe.m_nLastSlot = -1;
        c.call(probe);
        EXPECT_EQ(probe.m_nLastSlot, c.slot);
        const std::size_t expected =
            static_cast<std::size_t>(c.slot) + (destructorSlot >= 0 && c.slot > destructorSlot);
        EXPECT_EQ(c.entry.index, expected);
        EXPECT_EQ(c.entry.adjust, adjust);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(slotCount - (destructorSlot >= 0 ? 1 : 0)));
}

// What a probe records: the slot of the last call and which probe answered.
struct ProbeState {
    int m_nLastSlot = -1;
    char m_cAnswerer = 0;
};

// Each interface is its table pointers and nothing else, cannot be destroyed
// through itself (protected destructor), and has a virtual destructor exactly
// where the table has one.
template <class Iface, std::size_t Pointers, bool VirtualDestructor>
void CheckShape() {
    static_assert(std::is_abstract_v<Iface>);
    static_assert(sizeof(Iface) == Pointers * sizeof(void*));
    static_assert(std::has_virtual_destructor_v<Iface> == VirtualDestructor);
    static_assert(!std::is_destructible_v<Iface>);
    static_assert(std::is_copy_assignable_v<Iface>);
}

// Copying or assigning through an interface copies nothing: each object keeps
// answering from its own class.
template <class Iface, template <char> class Probe, class Call>
void CheckCopyKeepsTables(Call call) {
    Probe<'a'> a;
    Probe<'b'> b;
    static_cast<Iface&>(a) = static_cast<const Iface&>(b);
    call(static_cast<Iface&>(a));
    EXPECT_EQ(a.m_cAnswerer, 'a');
    EXPECT_EQ(b.m_cAnswerer, 0);

    Probe<'a'> copy(a);
    call(static_cast<Iface&>(copy));
    EXPECT_EQ(copy.m_cAnswerer, 'a');
}

}  // namespace vantrel::testing

// One case of CheckTable: operation `name` of `Iface`, called with the given
// arguments, belongs in `slot`.
#define VANTREL_SLOT(Iface, name, slot, ...)                    \
    ::vantrel::testing::SlotCase<Iface> {                       \
        slot, ::vantrel::testing::EntryOf<Iface>(&Iface::name), \
            [](Iface& i) { i.name(__VA_ARGS__); }               \
    }
