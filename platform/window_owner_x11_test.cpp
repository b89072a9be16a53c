/*
 * Runs the X11 owner lookup against a throwaway Xvfb server holding only windows the tests create.
 * The fixture starts the server, learns its display number through a pipe and keeps a connection
 * of its own for building windows. The lookups by display name open a separate connection, so a
 * window must have reached the server before it is asked about. The last test needs no server and
 * covers a display that cannot be reached.
 */
#include "platform/window_owner_x11.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/window_owner.h"
#include "testsupport/require_environment.h"

extern char** environ;

namespace vantrel::platform {
namespace {

// A private X server for the test: Xvfb on a display it picks itself.
class WindowOwnerXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Xvfb takes the descriptor as a decimal argument. It picks a free display, then writes
        // that number and a newline to the pipe.
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",    "-displayfd", fd.c_str(), "-nolisten", "tcp",
                              "-screen", "0",          "64x64x24", nullptr};
        // No file actions are passed, so the child inherits the pipe's write end under the same
        // descriptor number.
        if (posix_spawnp(&m_nServerPid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv),
                         environ) != 0) {
            close(fds[0]);
            close(fds[1]);
            // The pid is not reliable after a failed spawn; -1 keeps TearDown from signalling some
            // other process.
            m_nServerPid = -1;
            VANTREL_MISSING_TEST_ENVIRONMENT("Xvfb is not available");
        }
        // The server must hold the only write end. With this copy open, a server that died early
        // would never cause an end of file, and the read loop below would hang.
        close(fds[1]);
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        // Empty when the server exited before writing its number.
        ASSERT_FALSE(number.empty()) << "Xvfb did not report its display";
        m_strDisplay = ":" + number;
        m_pConnection = xcb_connect(m_strDisplay.c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(m_pConnection));
    }

    // Also runs after a SetUp that stopped halfway, hence the tests on both members. The client
    // disconnects before its server is stopped, and waitpid reaps the child so that no zombie is
    // left.
    void TearDown() override {
        if (m_pConnection != nullptr) xcb_disconnect(m_pConnection);
        if (m_nServerPid > 0) {
            kill(m_nServerPid, SIGTERM);
            waitpid(m_nServerPid, nullptr, 0);
        }
    }

    xcb_window_t Root() const {
        return xcb_setup_roots_iterator(xcb_get_setup(m_pConnection)).data->root;
    }

    // A window under `parent` (0: the root), with _NET_WM_PID set to `pid` when
    // `withPid`.
    xcb_window_t MakeWindow(bool withPid, std::uint32_t pid, xcb_window_t parent = 0) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_pConnection)).data;
        const xcb_window_t window = xcb_generate_id(m_pConnection);
        xcb_create_window(m_pConnection, XCB_COPY_FROM_PARENT, window,
                          parent != 0 ? parent : screen->root, 0, 0, 16, 16, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        if (withPid) {
            const char name[] = "_NET_WM_PID";
            xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
                m_pConnection, xcb_intern_atom(m_pConnection, 0, sizeof(name) - 1, name), nullptr);
            xcb_change_property(m_pConnection, XCB_PROP_MODE_REPLACE, window, atom->atom,
                                XCB_ATOM_CARDINAL, 32, 1, &pid);
            std::free(atom);
        }
        // xcb only buffers the requests above. Without waiting for a reply here, a lookup on
        // another connection could reach the server before the window or its property exists.
        std::free(xcb_get_input_focus_reply(m_pConnection, xcb_get_input_focus(m_pConnection),
                                            nullptr));  // round trip: the server has it all
        return window;
    }

    pid_t m_nServerPid = -1;
    std::string m_strDisplay;
    xcb_connection_t* m_pConnection = nullptr;
};

TEST_F(WindowOwnerXvfbTest, OwnerIsTheWindowsPidProperty) {
    const xcb_window_t window = MakeWindow(true, 4242);
    // Differs from the expected pid, so a lookup that returned true without writing would be
    // caught.
    std::uint32_t pid = 0xFFFFFFFFu;
    EXPECT_TRUE(GetWindowProcessIdOnDisplay(m_strDisplay.c_str(), window, &pid));
    EXPECT_EQ(pid, 4242u);
}

TEST_F(WindowOwnerXvfbTest, AWindowWithoutThePropertyBelongsToItsNearestOwnedAncestor) {
    const xcb_window_t topLevel = MakeWindow(true, 4242);
    const xcb_window_t child = MakeWindow(false, 0, topLevel);
    const xcb_window_t grandChild = MakeWindow(false, 0, child);
    // Has an owner of its own under a parent owned by 4242, so 77 shows that the nearest property
    // wins.
    const xcb_window_t ownChild = MakeWindow(true, 77, topLevel);
    const struct {
        const char* what;
        xcb_window_t window;
        std::uint32_t owner;
    } cases[] = {
        {"child", child, 4242},
        {"grandchild", grandChild, 4242},
        {"child with its own property", ownChild, 77},
    };
    for (const auto& c : cases) {
        std::uint32_t pid = 0xFFFFFFFFu;
        EXPECT_TRUE(GetWindowProcessIdOnDisplay(m_strDisplay.c_str(), c.window, &pid)) << c.what;
        EXPECT_EQ(pid, c.owner) << c.what;
        // The capture backend's lookup on its own connection answers the same.
        EXPECT_EQ(QueryWindowOwner(m_pConnection, InternWindowPidAtom(m_pConnection), c.window),
                  std::optional<std::uint32_t>(c.owner))
            << c.what;
    }
}

// The wide id carries an existing window's id in its low 32 bits, so a lookup that cut it down
// would ask about a real window instead of refusing.
TEST_F(WindowOwnerXvfbTest, UnknownOwnersLeaveTheIdUntouched) {
    const xcb_window_t bare = MakeWindow(false, 0);
    const xcb_window_t bareChild = MakeWindow(false, 0, bare);
    const struct {
        const char* what;
        std::uintptr_t window;
    } cases[] = {
        {"no property", bare},
        {"no property up to the root", bareChild},
        {"the root window", Root()},
        {"window 0", 0},
        {"no such window", bare + 1000},
        {"id wider than 32 bits", (std::uintptr_t{1} << 32) | bare},
    };
    for (const auto& c : cases) {
        std::uint32_t pid = 0xFFFFFFFFu;
        EXPECT_FALSE(GetWindowProcessIdOnDisplay(m_strDisplay.c_str(), c.window, &pid)) << c.what;
        EXPECT_EQ(pid, 0xFFFFFFFFu) << c.what;
        // The lookup on a given connection takes a 32-bit id, so the wide case cannot be expressed
        // there; the cast would turn it into the plain window.
        if (c.window <= 0xFFFFFFFFu) {
            EXPECT_EQ(QueryWindowOwner(m_pConnection, InternWindowPidAtom(m_pConnection),
                                       static_cast<xcb_window_t>(c.window)),
                      std::nullopt)
                << c.what;
        }
    }
}

// A plain test without the fixture, so it runs where Xvfb is missing. The connect fails first, and
// the window id is never sent anywhere.
TEST(WindowOwnerTest, NoDisplayMeansUnknownOwner) {
    std::uint32_t pid = 0xFFFFFFFFu;
    EXPECT_FALSE(GetWindowProcessIdOnDisplay(":4097", 0x200001, &pid));
    EXPECT_EQ(pid, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace vantrel::platform
