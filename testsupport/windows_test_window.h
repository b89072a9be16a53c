#pragma once
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

// A pop-up window of this process, painted with a fixed pattern or one
// colour, for the tests that capture the Windows screen. Its thread makes it, paints it and
// answers its messages until the object is destroyed. The constructor returns
// once the screen shows the window painted (Shown()) or after 30 s. Under wine
// the window is drawn on the X server of DISPLAY; without one it cannot be made.
namespace vantrel::testsupport {

class TestWindow {
public:
    // The pattern: horizontal bands of kBandRows rows in turn red, green, blue
    // and white, each band's right half darker (RGB of PatternPixel).
    static constexpr int kBandRows = 8;

    static void PatternPixel(int x, int y, int width, std::uint8_t rgb[3]) {
        static constexpr std::uint8_t kColours[4][3] = {
            {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
        const std::uint8_t* c = kColours[(y / kBandRows) % 4];
        const bool dark = x >= width / 2;
        for (int i = 0; i < 3; ++i) rgb[i] = dark ? static_cast<std::uint8_t>(c[i] / 2) : c[i];
    }

    // `solid`: one colour (RGB(r, g, b)) instead of the pattern; `owner`: the
    // window this one belongs to (GW_OWNER), of this or another process.
    TestWindow(int left, int top, int width, int height, COLORREF solid = kPattern,
               HWND owner = nullptr)
        : m_nLeft(left),
          m_nTop(top),
          m_nWidth(width),
          m_nHeight(height),
          m_nSolid(solid),
          m_hOwner(owner) {
        m_hReady = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_thread = std::thread([this] { Run(); });
        ::WaitForSingleObject(m_hReady, 30'000);
        if (m_hWindow != nullptr) m_bShown = WaitUntilOnScreen(std::chrono::seconds(30));
    }
    ~TestWindow() {
        if (m_nThreadId != 0) ::PostThreadMessageA(m_nThreadId, WM_QUIT, 0, 0);
        m_thread.join();
        ::CloseHandle(m_hReady);
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    static constexpr COLORREF kPattern = 0xFFFFFFFF;

    HWND Handle() const { return m_hWindow; }  // null when it could not be made
    DWORD Error() const { return m_nError; }
    // The screen showed the window painted: its colour, or each band of the
    // pattern in both halves, where the window lies on the screen.
    bool Shown() const { return m_bShown; }

    // While set, the pointer over the window is `pointer` (by default there
    // is none over it). Shown from the pointer's next move.
    void SetPointer(HCURSOR pointer) { m_hPointer.store(pointer); }

    // Polls the screen every 10 ms until it shows the window painted (see
    // Shown()) or `limit` has passed; whether it did.
    bool WaitUntilOnScreen(std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (OnScreen()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    bool OnScreen() const {
        HDC screen = ::GetDC(nullptr);
        if (screen == nullptr) return false;
        bool shown = true;
        auto check = [&](int x, int y, COLORREF expected) {
            if (shown && ::GetPixel(screen, m_nLeft + x, m_nTop + y) != expected) shown = false;
        };
        if (m_nSolid != kPattern) {
            check(m_nWidth / 2, m_nHeight / 2, m_nSolid);
            check(0, 0, m_nSolid);
            check(m_nWidth - 1, m_nHeight - 1, m_nSolid);
        } else {
            for (int band = 0; band < 4 && (band + 1) * kBandRows <= m_nHeight; ++band) {
                for (const int x : {m_nWidth / 4, m_nWidth * 3 / 4}) {
                    const int y = band * kBandRows + kBandRows / 2;
                    std::uint8_t rgb[3];
                    PatternPixel(x, y, m_nWidth, rgb);
                    check(x, y, RGB(rgb[0], rgb[1], rgb[2]));
                }
            }
        }
        ::ReleaseDC(nullptr, screen);
        return shown;
    }

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        auto* self = reinterpret_cast<TestWindow*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
        if (message == WM_SETCURSOR && self != nullptr && self->m_hPointer.load() != nullptr &&
            LOWORD(l) == HTCLIENT) {
            ::SetCursor(self->m_hPointer.load());
            return TRUE;
        }
        if (message == WM_PAINT) {
            PAINTSTRUCT paint;
            HDC dc = ::BeginPaint(window, &paint);
            if (self != nullptr) self->Paint(dc);
            ::EndPaint(window, &paint);
            return 0;
        }
        return ::DefWindowProcA(window, message, w, l);
    }

    void Paint(HDC dc) {
        if (m_nSolid != kPattern) {
            HBRUSH brush = ::CreateSolidBrush(m_nSolid);
            const RECT r{0, 0, m_nWidth, m_nHeight};
            ::FillRect(dc, &r, brush);
            ::DeleteObject(brush);
            return;
        }
        for (int y = 0; y < m_nHeight; y += kBandRows) {
            for (int half = 0; half < 2; ++half) {
                std::uint8_t rgb[3];
                const int x0 = half == 0 ? 0 : m_nWidth / 2;
                const int x1 = half == 0 ? m_nWidth / 2 : m_nWidth;
                PatternPixel(x0, y, m_nWidth, rgb);
                HBRUSH brush = ::CreateSolidBrush(RGB(rgb[0], rgb[1], rgb[2]));
                const RECT r{x0, y, x1, y + kBandRows};
                ::FillRect(dc, &r, brush);
                ::DeleteObject(brush);
            }
        }
    }

    void Run() {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = &Procedure;
        windowClass.hInstance = ::GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "VantrelTestWindow";
        windowClass.hCursor = nullptr;  // no pointer over the pattern
        ::RegisterClassA(&windowClass);
        m_hWindow = ::CreateWindowExA(WS_EX_TOPMOST, windowClass.lpszClassName, "vantrel test",
                                      WS_POPUP, m_nLeft, m_nTop, m_nWidth, m_nHeight, m_hOwner,
                                      nullptr, windowClass.hInstance, nullptr);
        if (m_hWindow == nullptr) {
            m_nError = ::GetLastError();
            ::SetEvent(m_hReady);
            return;
        }
        ::SetWindowLongPtrA(m_hWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ::ShowWindow(m_hWindow, SW_SHOW);
        ::UpdateWindow(m_hWindow);
        MSG message;
        ::PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists
        m_nThreadId = ::GetCurrentThreadId();
        ::SetEvent(m_hReady);
        while (::GetMessageA(&message, nullptr, 0, 0) > 0) ::DispatchMessageA(&message);
        ::DestroyWindow(m_hWindow);
    }

    const int m_nLeft, m_nTop, m_nWidth, m_nHeight;
    const COLORREF m_nSolid;
    const HWND m_hOwner;
    HANDLE m_hReady = nullptr;
    HWND m_hWindow = nullptr;
    DWORD m_nError = 0;
    DWORD m_nThreadId = 0;
    bool m_bShown = false;
    std::atomic<HCURSOR> m_hPointer{nullptr};  // Read by the window's thread.
    std::thread m_thread;
};

}  // namespace vantrel::testsupport
