/*
 * Checks the order of the virtual functions in IVideoEngineBrowse by having each override of a
 * probe report a fixed slot number. The case list pairs the same methods with the same numbers,
 * and the helpers take both. A second test covers the interface's shape and copying.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "browse/IVideoEngineBrowse.h"
#include "testsupport/interface_table.h"

// The engine's table as a program built against its header sees it.
namespace {

using vantrel::testing::CheckTable;
using vantrel::testing::ProbeState;
using vantrel::testing::SlotCase;

// Each Tag makes a distinct class with its own virtual table, so the recorded tag tells which
// class answered a call.
template <char Tag>
class BrowseProbe final : public IVideoEngineBrowse, public ProbeState {
public:
    int VEBrowseBegin(std::uintptr_t, IVideoBrowseRenderSink*) override { return Answer(0); }
    void VEBrowseEnd() override { Answer(1); }
    void VEBrowseReserved1(std::uint32_t) override { Answer(2); }
    void VEBrowseReserved2(std::uint32_t) override { Answer(3); }
    void VEBrowseReserved3(std::uint32_t) override { Answer(4); }
    void OnData(const char*, std::uint32_t, int) override { Answer(5); }
    void VEBrowseReserved4(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t) override {
        Answer(6);
    }
    void GetFrame(char*, unsigned int, unsigned int*) override { Answer(7); }
    int CanBlt() override { return Answer(8); }

private:
    // Void methods return nothing to compare, so the slot is also left in the inherited state:
    // OnData leaves 5, while CanBlt leaves 8 and returns it too.
    int Answer(int slot) {
        m_nLastSlot = slot;
        m_cAnswerer = Tag;
        return slot;
    }
};

TEST(EngineInterfaceTableTest, IVideoEngineBrowse) {
    BrowseProbe<'a'> probe;
    // Slots run from 0 to 8, hence the 9 below; adding or moving a method means changing its
    // override, its case and that count together.
    std::vector<SlotCase<IVideoEngineBrowse>> cases = {
        VANTREL_SLOT(IVideoEngineBrowse, VEBrowseBegin, 0, 1, nullptr),
        VANTREL_SLOT(IVideoEngineBrowse, VEBrowseEnd, 1),
        VANTREL_SLOT(IVideoEngineBrowse, VEBrowseReserved1, 2, 0),
        VANTREL_SLOT(IVideoEngineBrowse, VEBrowseReserved2, 3, 0),
        VANTREL_SLOT(IVideoEngineBrowse, VEBrowseReserved3, 4, 0),
        VANTREL_SLOT(IVideoEngineBrowse, OnData, 5, nullptr, 0, 0),
        VANTREL_SLOT(IVideoEngineBrowse, VEBrowseReserved4, 6, 0, 0, 0, 0, 0),
        VANTREL_SLOT(IVideoEngineBrowse, GetFrame, 7, nullptr, 0, nullptr),
        VANTREL_SLOT(IVideoEngineBrowse, CanBlt, 8),
    };
    CheckTable<IVideoEngineBrowse>(probe, cases, 9, -1);
}

TEST(EngineInterfaceTableTest, IVideoEngineBrowseIsItsTablePointerOnly) {
    vantrel::testing::CheckShape<IVideoEngineBrowse, 1, false>();
    vantrel::testing::CheckCopyKeepsTables<IVideoEngineBrowse, BrowseProbe>(
        [](IVideoEngineBrowse& i) { i.CanBlt(); });
}

}  // namespace
