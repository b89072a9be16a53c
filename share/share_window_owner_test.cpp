/*
 * Checks on a live X display that the engine's two ownership questions agree for top-level
 * windows, children, a window without an owner and the root. The fixture joins a real capture
 * source and a real owner lookup on the same display, while encoder, timers and load are test
 * doubles. The test asks both questions during a share, after its end, after adding the process
 * again and after a new Begin.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/recorder_source_internal.h"
#include "capture/x11_screen_internal.h"
#include "platform/window_owner.h"
#include "share/video_share_internal.h"
#include "testsupport/fake_faldeno.h"
#include "testsupport/fake_load_monitor.h"
#include "testsupport/recording_data_sink.h"
#include "testsupport/x_server_test_fixture.h"
#include "testsupport/xvfb_test_server.h"

// VEShareIsWindowShared asks the platform's window-owner lookup, VEShareIsInShare
// the X11 capture backend: on a private Xvfb both must give every window the
// same owner.
namespace {

using vantrel::quimbro::testing::SharedXServerTest;
using vantrel::quimbro::testing::XvfbServer;

class ShareWindowOwnerTest : public SharedXServerTest<XvfbServer, 320, 240> {
protected:
    void SetUp() override {
        SharedXServerTest::SetUp();
        // Without a ready server the engine and source stay null, which the resets in TearDown
        // accept.
        if (!Ready()) return;
        const std::string display = s_server->Display();
        // The display name is captured by value, so the factory does not depend on SetUp's local
        // still existing when it runs.
        m_source = std::make_unique<vantrel::quimbro::CRecorderVideoSource>(
            [display](std::string& error) -> std::unique_ptr<vantrel::quimbro::ICaptureBackend> {
                return vantrel::quimbro::CX11Screen::Open(display.c_str(), true, error);
            });
        ShareCollaborators parts;
        parts.pEncoder = m_codec.MakeEncoder();
        // Only lent to the engine: no destroyVideoSource is given, so the fixture remains the
        // owner.
        parts.pVideoSource = m_source.get();
        // Called from VEShareIsWindowShared, after SetUp has returned, hence the copied display
        // name here too.
        parts.queryWindowOwner = [display](std::uintptr_t window, std::uint32_t* processId) {
            return vantrel::platform::GetWindowProcessIdOnDisplay(display.c_str(), window,
                                                                  processId);
        };
        parts.loadMonitor = vantrel::testing::MakeTestPlatform(m_timers, m_load);
        m_engine = std::make_unique<CVideoShare>(std::move(parts));
    }
    void TearDown() override {
        // The engine goes first: its destructor calls VEShareEnd, which on a running share still
        // calls EndRecord on the source through a raw pointer.
        m_engine.reset();
        m_source.reset();
    }

    vantrel::testing::ManualTimers m_timers;
    vantrel::testing::ScriptedLoad m_load;
    vantrel::testing::FakeFaldeno m_codec;
    vantrel::testing::RecordingDataSink m_sink;
    std::unique_ptr<vantrel::quimbro::CRecorderVideoSource> m_source;
    std::unique_ptr<CVideoShare> m_engine;
};

TEST_F(ShareWindowOwnerTest, BothQuestionsFindTheOwnerOfAChildThroughItsTopLevelWindow) {
    constexpr std::uint32_t kShared = 31337;
    const xcb_window_t topLevel = m_pClient->CreateWindow(0, 0, 100, 100, 0x101010, kShared);
    ASSERT_NE(topLevel, 0u);
    // Created without a process of its own, so it can match only through its parent.
    const xcb_window_t child =
        m_pClient->CreateWindow(5, 5, 20, 20, 0x202020, std::nullopt, topLevel);
    // Has an owner that is never added to the list, a different case from the anonymous window,
    // which names none.
    const xcb_window_t other = m_pClient->CreateWindow(120, 0, 50, 50, 0x303030, kShared + 1);
    const xcb_window_t otherChild =
        m_pClient->CreateWindow(5, 5, 20, 20, 0x404040, std::nullopt, other);
    const xcb_window_t anonymous = m_pClient->CreateWindow(200, 0, 50, 50, 0x505050);
    ASSERT_NE(child, 0u);
    ASSERT_NE(other, 0u);
    ASSERT_NE(otherChild, 0u);
    ASSERT_NE(anonymous, 0u);

    std::uint32_t pid = 0;
    // Tries the lookup by itself first, so that a failure in it is not mistaken for one in the
    // engine's list.
    ASSERT_TRUE(
        vantrel::platform::GetWindowProcessIdOnDisplay(s_server->Display().c_str(), child, &pid));
    EXPECT_EQ(pid, kShared);

    // Mode 1 filters by process; a rate of 1 keeps captures out of the way.
    ASSERT_EQ(m_engine->VEShareBegin(1, &m_sink, 37, 1), 0);
    // Must come after VEShareBegin, which clears the process list and would drop an earlier entry.
    m_engine->VEShareAddProcess(kShared);
    const struct {
        const char* what;
        xcb_window_t window;
        int shared;
    } cases[] = {
        {"top-level window", topLevel, 1}, {"its child", child, 1},
        {"another process", other, 0},     {"its child", otherChild, 0},
        {"no owner", anonymous, 0},        {"the root window", m_pClient->Root(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_engine->VEShareIsWindowShared(c.window), c.shared) << c.what;
        EXPECT_EQ(m_engine->VEShareIsInShare(c.window), c.shared) << c.what;
    }
    m_engine->VEShareEnd();
    // One list: End empties the engine's and the source's, so both questions
    // agree after the share too, and again once a process is added.
    for (const auto& c : cases) {
        // The mode outlives the share: VEShareEnd leaves it at 1, so the emptied list still
        // decides. In a mode that does not filter, both methods would answer 1 for every window.
        EXPECT_EQ(m_engine->VEShareIsWindowShared(c.window), 0) << "after End: " << c.what;
        EXPECT_EQ(m_engine->VEShareIsInShare(c.window), 0) << "after End: " << c.what;
    }
    // Needs no running share, as adding a process only extends the lists.
    m_engine->VEShareAddProcess(kShared);
    for (const auto& c : cases) {
        EXPECT_EQ(m_engine->VEShareIsWindowShared(c.window), c.shared) << "added again: " << c.what;
        EXPECT_EQ(m_engine->VEShareIsInShare(c.window), c.shared) << "added again: " << c.what;
    }
    // Begin empties both lists as well.
    ASSERT_EQ(m_engine->VEShareBegin(1, &m_sink, 37, 1), 0);
    EXPECT_EQ(m_engine->VEShareIsWindowShared(topLevel), 0);
    EXPECT_EQ(m_engine->VEShareIsInShare(topLevel), 0);
    m_engine->VEShareEnd();
    // The two children are left out because X destroys a window's subwindows along with it.
    for (const xcb_window_t window : {topLevel, other, anonymous}) m_pClient->DestroyWindow(window);
}

}  // namespace
