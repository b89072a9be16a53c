/*
 * Blanks out of a captured picture whatever does not belong to windows of the chosen processes.
 * The visible windows are listed as rectangles from bottom to top; painting them in that order
 * over a picture full of the mask colour copies pixels for shared windows and mask for the others.
 * BeforeGrab is to be called before the picture is taken and Apply after it; Apply keeps a pixel
 * only if the layouts before, after and at the previous Apply, as far as they exist, all share it.
 * It then points the image at its own buffer.
 */
#include <windows.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "capture/windows_app_mask_internal.h"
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
        window = ::GetWindow(window, GW_OWNER);
    }
    // Also reached after 32 steps, so a chain left unfinished counts as not shared.
    return false;
}

BOOL CALLBACK AddLayer(HWND window, LPARAM context) {
    auto* e = reinterpret_cast<Enumeration*>(context);
    // TRUE goes on to the next window; FALSE would end EnumWindows and lose the ones below.
    if (!::IsWindowVisible(window) || ::IsIconic(window)) return TRUE;
    RECT r{};
    if (!::GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top) return TRUE;
    // Windows that are not shared are recorded as well, because they hide shared ones beneath
    // them.
    e->layers.push_back(
        {r.left, r.top, r.right - r.left, r.bottom - r.top, OwnedByShared(window, *e->processes)});
    return TRUE;
}

struct Area {
    int left = 0, top = 0, width = 0, height = 0;
};

// A rectangle in picture coordinates, clipped to the picture; width 0 when
// outside.
Area Clip(int left, int top, int w, int h, int width, int height) {
    // With left = -10, w = 50 and width = 100 this gives l = 0 and r = 40, so 40 columns remain.
    const int l = std::max(left, 0), t = std::max(top, 0);
    const int r = std::min(left + w, width), b = std::min(top + h, height);
    if (r <= l || b <= t) return {};
    return {l, t, r - l, b - t};
}

}  // namespace

std::vector<WindowsShareLayer> QueryWindowsShareLayers(
    const std::vector<std::uint32_t>& processes) {
    Enumeration e{&processes, {}};
    // Without processes the list stays empty, and the mask then covers the whole picture.
    if (!processes.empty()) ::EnumWindows(&AddLayer, reinterpret_cast<LPARAM>(&e));
    std::reverse(e.layers.begin(), e.layers.end());
    // Moves explicitly, since returning a member would copy it.
    return std::move(e.layers);
}

// The origin is the picture's top left in screen coordinates; strides are in bytes. `source` and
// `target` must be separate buffers, as the target is filled before the source is read.
void ApplyWindowsShareMask(const std::vector<WindowsShareLayer>& layers, int originX, int originY,
                           const std::uint8_t* source, int sourceStride, std::uint8_t* target,
                           int targetStride, int width, int height) {
    auto fill = [&](const Area& r) {
        for (int y = r.top; y < r.top + r.height; ++y) {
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

void ApplyWindowsShareMasks(const std::vector<const std::vector<WindowsShareLayer>*>& layouts,
                            int originX, int originY, const std::uint8_t* source, int sourceStride,
                            std::uint8_t* target, int targetStride, int width, int height,
                            std::vector<std::uint8_t>& scratch) {
    // Without a layout the loop below would not run and `target` would stay unwritten.
    assert(!layouts.empty());
    // The distinct layouts only: mostly all are the same, and one pass does.
    std::vector<const std::vector<WindowsShareLayer>*> distinct;
    for (const auto* layout : layouts) {
        if (std::none_of(distinct.begin(), distinct.end(),
                         [layout](const auto* d) { return *d == *layout; }))
            distinct.push_back(layout);
    }
    // Each pass keeps of its input only what its layout shares, so the last
    // one holds what every layout shares.
    const std::size_t bytes =
        static_cast<std::size_t>(targetStride) * static_cast<std::size_t>(height);
    if (distinct.size() > 1) scratch.resize(bytes);
    const std::uint8_t* in = source;
    int inStride = sourceStride;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        // Alternate so that the last pass writes `target`.
        const bool toTarget = (distinct.size() - 1 - i) % 2 == 0;
        // Three layouts write target, scratch, target and two write scratch, target, so a pass
        // never reads the buffer it writes.
        std::uint8_t* out = toTarget ? target : scratch.data();
        ApplyWindowsShareMask(*distinct[i], originX, originY, in, inStride, out, targetStride,
                              width, height);
        in = out;
        inStride = targetStride;
    }
}

void CWindowsShareMask::BeforeGrab() {
    m_bHaveBefore = Active();
    if (m_bHaveBefore) m_Before = QueryWindowsShareLayers(m_Share.processes);
}

void CWindowsShareMask::Apply(CapturedImage& image, int originX, int originY) {
    if (!Active()) return;
    const int stride = image.width * 4;
    m_Masked.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(image.height));
    std::vector<WindowsShareLayer> after = QueryWindowsShareLayers(m_Share.processes);
    std::vector<const std::vector<WindowsShareLayer>*> layouts{&after};
    if (m_bHaveBefore) layouts.push_back(&m_Before);
    if (m_bHavePrevious) layouts.push_back(&m_Previous);
    ApplyWindowsShareMasks(layouts, originX, originY, image.pixels, image.stride, m_Masked.data(),
                           stride, image.width, image.height, m_Scratch);
    // Only now may m_Previous be replaced, since `layouts` can point at both lists.
    m_Previous = std::move(after);
    m_bHavePrevious = true;
    // Each snapshot from BeforeGrab serves a single picture.
    m_bHaveBefore = false;
    image.pixels = m_Masked.data();
    image.stride = stride;
    // The grab's change information describes the unmasked pixels, while the masked picture can
    // change with the layouts alone.
    image.unchanged = false;
    image.changed = nullptr;
    image.changedCount = 0;
}

}  // namespace vantrel::quimbro
