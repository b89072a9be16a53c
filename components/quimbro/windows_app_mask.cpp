/*
 * Turns a grabbed BGRX screen picture into one that shows the chosen processes' windows on a flat
 * colour. The visible top-level windows are collected through EnumWindows, reversed into
 * bottom-to-top order and painted one after another: a shared window copies its area from the
 * grab, and any other window puts the flat colour back over what lies below it. Apply runs both
 * steps and points the image at the mask's own buffer, so the grabbed pixels are not written to.
 */
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "components/quimbro/windows_app_mask_internal.h"
#include "platform/window_owner.h"

namespace vantrel::quimbro {

namespace {

struct Enumeration {
    const std::vector<std::uint32_t>* processes;
    std::vector<WindowsShareLayer> layers;  // top to bottom, as EnumWindows gives them
};

bool OwnedByShared(HWND window, const std::vector<std::uint32_t>& processes) {
    // The window itself, then the windows it belongs to; bounded against a
    // chain that changes while it is walked.
    for (int depth = 0; window != nullptr && depth < 32; ++depth) {
        std::uint32_t pid = 0;
        if (platform::GetWindowProcessId(reinterpret_cast<std::uintptr_t>(window), &pid) &&
            std::find(processes.begin(), processes.end(), pid) != processes.end())
            return true;
        // A window without an owner gives null here, which ends the walk with false.
        window = ::GetWindow(window, GW_OWNER);
    }
    return false;
}

BOOL CALLBACK AddLayer(HWND window, LPARAM context) {
    auto* e = reinterpret_cast<Enumeration*>(context);
    // Skipped windows also return TRUE, because FALSE would stop EnumWindows and lose the windows
    // still to come.
    if (!::IsWindowVisible(window) || ::IsIconic(window)) return TRUE;
    RECT r{};
    if (!::GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top) return TRUE;
    e->layers.push_back({r.left, r.top, r.right - r.left, r.bottom - r.top,
                         OwnedByShared(window, *e->processes)});
    return TRUE;
}

struct Area {
    int left = 0, top = 0, width = 0, height = 0;
};

// A rectangle in picture coordinates, clipped to the picture; width 0 when
// outside.
Area Clip(int left, int top, int w, int h, int width, int height) {
    const int l = std::max(left, 0), t = std::max(top, 0);
    // Example: left -10 and w 50 in a picture 100 wide give l = 0 and r = 40, so 40 columns
    // remain.
    const int r = std::min(left + w, width), b = std::min(top + h, height);
    if (r <= l || b <= t) return {};
    return {l, t, r - l, b - t};
}

}  // namespace

std::vector<WindowsShareLayer> QueryWindowsShareLayers(const std::vector<std::uint32_t>& processes) {
    Enumeration e{&processes, {}};
    // Without processes the list stays empty, and the mask then covers the whole picture.
    if (!processes.empty()) ::EnumWindows(&AddLayer, reinterpret_cast<LPARAM>(&e));
    std::reverse(e.layers.begin(), e.layers.end());
    return std::move(e.layers);
}

void ApplyWindowsShareMask(const std::vector<WindowsShareLayer>& layers, int originX, int originY,
                           const std::uint8_t* source, int sourceStride, std::uint8_t* target,
                           int targetStride, int width, int height) {
    auto fill = [&](const Area& r) {
        for (int y = r.top; y < r.top + r.height; ++y) {
            // The row offset is in bytes, but r.left is added after the cast and so counts whole
            // pixels.
            auto* row = reinterpret_cast<std::uint32_t*>(target + static_cast<std::size_t>(y) *
                                                                      targetStride) +
                        r.left;
            std::fill(row, row + r.width, kWindowsMaskColour);
        }
    };
    fill({0, 0, width, height});
    // Bottom to top: a window above paints over the ones below.
    for (const WindowsShareLayer& layer : layers) {
        const Area r = Clip(layer.left - originX, layer.top - originY, layer.width, layer.height,
                            width, height);
        if (r.width == 0) continue;
        if (!layer.shared) {
            fill(r);
            continue;
        }
        for (int y = r.top; y < r.top + r.height; ++y)
            std::memcpy(target + static_cast<std::size_t>(y) * targetStride + 4 * r.left,
                        source + static_cast<std::size_t>(y) * sourceStride + 4 * r.left,
                        4 * static_cast<std::size_t>(r.width));
    }
}

void WindowsShareMask::Apply(CapturedImage& image, int originX, int originY) {
    if (!Active()) return;
    const int stride = image.width * 4;
    m_Masked.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(image.height));
    ApplyWindowsShareMask(QueryWindowsShareLayers(m_Share.processes), originX, originY,
                          image.pixels, image.stride, m_Masked.data(), stride, image.width,
                          image.height);
    // The image now borrows m_Masked, so its pixels last only until the next Apply rewrites or
    // resizes that buffer.
    image.pixels = m_Masked.data();
    image.stride = stride;
    image.unchanged = false;
    // The list of changed areas described the raw grab; a window that moved can alter the masked
    // picture elsewhere.
    image.changed = nullptr;
    image.changedCount = 0;
}

}  // namespace vantrel::quimbro
