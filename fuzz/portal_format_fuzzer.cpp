// Fuzz target for the portal backend's reading of the format PipeWire
// negotiated with the compositor: the whole input is the SPA pod (as the
// param_changed callback hands it, 8-byte aligned). Besides the sanitizers it
// checks that an accepted format is one the buffer handling can rely on.
#include <spa/param/video/format-utils.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/portal_screencast_internal.h"

namespace {

using namespace vantrel::quimbro;

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly `size` bytes on the heap (so a sanitizer sees a read past them),
    // from operator new: aligned as PipeWire's pods are.
    std::vector<std::uint8_t> exact(data, data + size);
    const void* pod = size > 0 ? static_cast<const void*>(exact.data()) : nullptr;
    PortalFormat format;
    format.width = -1;
    std::string error;
    if (!ParsePortalFormat(pod, size, format, error)) {
        Check(!error.empty() && format.width == -1);
        return 0;
    }
    Check(error.empty());
    Check(format.format == SPA_VIDEO_FORMAT_BGRx || format.format == SPA_VIDEO_FORMAT_BGRA ||
          format.format == SPA_VIDEO_FORMAT_RGBx || format.format == SPA_VIDEO_FORMAT_RGBA);
    Check(format.width >= 1 && format.width <= kPortalMaxSide);
    Check(format.height >= 1 && format.height <= kPortalMaxSide);
    Check(format.frameRateDenom != 0);
    return 0;
}
