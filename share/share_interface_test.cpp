/*
 * Pins the position of each method in IVideoEngineShare's virtual table. A probe class overrides
 * the methods so that each answers with its own slot number, and the tests pass that probe to the
 * shared table and shape checks. The numbers in the probe and in the case list must match, so a
 * change to the interface's order has to be made in both.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "share/IVideoEngineShare.h"
#include "testsupport/interface_table.h"

// The engine's table as a program built against its header sees it.
namespace {

using vantrel::testing::CheckTable;
using vantrel::testing::ProbeState;
using vantrel::testing::SlotCase;

// Tag turns one body into distinct classes: two probes give the same slot numbers, but m_cAnswerer
// tells which of them answered.
template <char Tag>
class ShareProbe final : public IVideoEngineShare, public ProbeState {
public:
    std::int32_t VEShareReserved(std::uint32_t) override { return Answer(0); }
    int VEShareBegin(int, IVideoShareDataSink*, int, std::uint32_t) override { return Answer(1); }
    void VEShareEnd() override { Answer(2); }
    void VEShareAddProcess(std::uint32_t) override { Answer(3); }
    void VEShareSetValue(std::uint32_t) override { Answer(4); }
    int VEShareIsInShare(std::uint32_t) override { return Answer(5); }
    int VEShareIsWindowShared(std::uintptr_t) override { return Answer(6); }
    void VEShareRequestIFrame() override { Answer(7); }

private:
    // The slot is stored as well as returned, because the void methods, such as VEShareEnd, have
    // no result to compare.
    int Answer(int slot) {
        m_nLastSlot = slot;
        m_cAnswerer = Tag;
        return slot;
    }
};

TEST(EngineInterfaceTableTest, IVideoEngineShare) {
    ShareProbe<'a'> probe;
    // The number after each method is the slot its override answers with; the rest are call
    // arguments, which the probe ignores, so zeros and nulls do.
    std::vector<SlotCase<IVideoEngineShare>> cases = {
        VANTREL_SLOT(IVideoEngineShare, VEShareReserved, 0, 0),
        VANTREL_SLOT(IVideoEngineShare, VEShareBegin, 1, 0, nullptr, 0, 0),
        VANTREL_SLOT(IVideoEngineShare, VEShareEnd, 2),
        VANTREL_SLOT(IVideoEngineShare, VEShareAddProcess, 3, 0),
        VANTREL_SLOT(IVideoEngineShare, VEShareSetValue, 4, 0),
        VANTREL_SLOT(IVideoEngineShare, VEShareIsInShare, 5, 0),
        VANTREL_SLOT(IVideoEngineShare, VEShareIsWindowShared, 6, 0),
        VANTREL_SLOT(IVideoEngineShare, VEShareRequestIFrame, 7),
    };
    CheckTable<IVideoEngineShare>(probe, cases, 8, -1);
}

TEST(EngineInterfaceTableTest, IVideoEngineShareIsItsTablePointerOnly) {
    vantrel::testing::CheckShape<IVideoEngineShare, 1, false>();
    vantrel::testing::CheckCopyKeepsTables<IVideoEngineShare, ShareProbe>(
        [](IVideoEngineShare& i) { i.VEShareRequestIFrame(); });
}

}  // namespace
