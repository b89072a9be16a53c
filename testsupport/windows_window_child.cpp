// A second process for the application-share tests: shows solid windows,
// each `left,top,width,height,RRGGBB[,OWNER]` on the command line (OWNER: the
// HWND, in hex, of a window of another process it belongs to), titled
// "vantrel child N" (N from 0), and keeps them until it is ended (at most two
// minutes).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "testsupport/windows_test_window.h"

int main(int argc, char** argv) {
    std::vector<std::unique_ptr<vantrel::testsupport::TestWindow>> windows;
    for (int i = 1; i < argc; ++i) {
        int left = 0, top = 0, width = 0, height = 0;
        unsigned rgb = 0;
        unsigned long long owner = 0;
        if (std::sscanf(argv[i], "%d,%d,%d,%d,%x,%llx", &left, &top, &width, &height, &rgb,
                        &owner) < 5)
            return 2;
        windows.push_back(std::make_unique<vantrel::testsupport::TestWindow>(
            left, top, width, height, RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF),
            reinterpret_cast<HWND>(static_cast<std::uintptr_t>(owner))));
        if (windows.back()->Handle() == nullptr) return 1;
        const std::string title = "vantrel child " + std::to_string(i - 1);
        ::SetWindowTextA(windows.back()->Handle(), title.c_str());
    }
    ::Sleep(120000);
    return 0;
}
