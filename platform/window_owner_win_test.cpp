/*
 * Checks the window owner lookup on windows whose owner is known, because the test process creates
 * them itself. The fixture makes a top-level window with one child before each test. The tests
 * pass those handles to both lookup functions, then destroy the windows and ask about the stale
 * handle.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>

#include "platform/window_owner.h"

namespace vantrel::platform {
namespace {

// A top-level window of this process and a child of it, made for the test.
class OwnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = &::DefWindowProcA;
        windowClass.hInstance = ::GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "VantrelWindowOwnerTest";
        ::RegisterClassA(&windowClass);  // a second registration fails harmlessly
        m_hTop =
            ::CreateWindowExA(0, windowClass.lpszClassName, "owner test", WS_OVERLAPPEDWINDOW, 10,
                              10, 200, 100, nullptr, nullptr, windowClass.hInstance, nullptr);
        ASSERT_NE(m_hTop, nullptr) << "CreateWindowExA failed: " << ::GetLastError();
        m_hChild = ::CreateWindowExA(0, windowClass.lpszClassName, "child", WS_CHILD, 0, 0, 50, 50,
                                     m_hTop, nullptr, windowClass.hInstance, nullptr);
        ASSERT_NE(m_hChild, nullptr);
    }
    // Runs even when an assertion in SetUp failed, so the handle may still be null here.
    void TearDown() override {
        if (m_hTop != nullptr) ::DestroyWindow(m_hTop);  // destroys the child too
    }

    HWND m_hTop = nullptr;
    HWND m_hChild = nullptr;
};

TEST_F(OwnWindows, OwnerOfOwnWindowsIsThisProcess) {
    const std::uint32_t self = ::GetCurrentProcessId();
    for (HWND window : {m_hTop, m_hChild}) {
        std::uint32_t pid = 0;
        ASSERT_TRUE(GetWindowProcessId(reinterpret_cast<std::uintptr_t>(window), &pid));
        EXPECT_EQ(pid, self);
        // Reset so that the second lookup cannot pass on the value left by the first.
        pid = 0;
        ASSERT_TRUE(
            GetWindowProcessIdOnDisplay(nullptr, reinterpret_cast<std::uintptr_t>(window), &pid));
        EXPECT_EQ(pid, self);
    }
}

TEST_F(OwnWindows, NoOwnerForNoWindowOrADestroyedOne) {
    const auto top = reinterpret_cast<std::uintptr_t>(m_hTop);
    ::DestroyWindow(m_hTop);
    // Keeps TearDown from destroying the same window a second time.
    m_hTop = nullptr;
    // Zero is turned away before any system call; the stale handle gets as far as IsWindow.
    for (std::uintptr_t window : {std::uintptr_t{0}, top}) {
        // An arbitrary marker: any write to the output on the failure path would change it.
        std::uint32_t pid = 12345;
        EXPECT_FALSE(GetWindowProcessId(window, &pid)) << window;
        EXPECT_EQ(pid, 12345u) << "left untouched";
    }
}

}  // namespace
}  // namespace vantrel::platform
