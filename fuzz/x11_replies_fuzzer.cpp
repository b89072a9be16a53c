// Fuzz target for the X server's replies that the X11 backends read when the
// screen, a RandR monitor or a shared window changes size: the monitor list
// and its atom names, the root window's or composite pixmap's geometry and the
// rectangle taken from it, the image reply sized from that, and the pointer
// image drawn into the picture. Every reply is allocated at exactly its
// bytes, so a sanitizer sees any read past it.
//
// Input, little-endian, missing bytes read as zero:
//   mode(1) % 4, then
//   0: a GetMonitors reply (all the rest)
//   1: a GetAtomName reply (all the rest)
//   2: root width(2) height(2); region x(2) y(2) width(2) height(2), as the
//      backend accepts it when it opens (not negative); follow(1) & 1;
//      monitor x(2) y(2) signed, width(2) height(2); then a GetImage reply
//   3: picture origin x(2) y(2) signed, rows y0(1) y1(1); then an XFixes
//      GetCursorImage reply, whose length field is set to the bytes given, as
//      xcb reads as many as it says
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/x11_common_internal.h"
#include "capture/x11_replies_internal.h"

namespace {

using namespace vantrel::quimbro;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_pData(data), m_nSize(size) {}
    template <typename T>
    T Take() {
        T value{};
        const std::size_t n = std::min(sizeof value, m_nSize - m_nAt);
        std::memcpy(&value, m_pData + m_nAt, n);
        m_nAt += n;
        return value;
    }
    // The rest, in a buffer of exactly its size.
    std::vector<std::uint8_t> Rest() {
        std::vector<std::uint8_t> out(m_pData + m_nAt, m_pData + m_nSize);
        m_nAt = m_nSize;
        return out;
    }

private:
    const std::uint8_t* m_pData;
    std::size_t m_nSize;
    std::size_t m_nAt = 0;
};

void Monitors(const std::vector<std::uint8_t>& reply) {
    std::vector<x11::MonitorEntry> monitors;
    if (x11::ParseMonitorsReply(reply.data(), reply.size(), monitors)) {
        // 24 bytes a monitor at least, after the 32-byte header.
        if (monitors.size() > (reply.size() - 32) / 24) std::abort();
    } else if (!monitors.empty()) {
        std::abort();
    }
}

void AtomName(const std::vector<std::uint8_t>& reply) {
    std::string name;
    if (x11::ParseAtomNameReply(reply.data(), reply.size(), name)) {
        if (name.size() > reply.size() - 32) std::abort();
    } else if (!name.empty()) {
        std::abort();
    }
}

void Resize(Input& in) {
    const int rootWidth = in.Take<std::uint16_t>(), rootHeight = in.Take<std::uint16_t>();
    RecorderRect region;
    region.x = in.Take<std::uint16_t>();
    region.y = in.Take<std::uint16_t>();
    region.width = in.Take<std::uint16_t>();
    region.height = in.Take<std::uint16_t>();
    const bool follow = (in.Take<std::uint8_t>() & 1) != 0;
    RecorderRect monitor;
    monitor.x = in.Take<std::int16_t>();
    monitor.y = in.Take<std::int16_t>();
    monitor.width = in.Take<std::uint16_t>();
    monitor.height = in.Take<std::uint16_t>();
    const std::vector<std::uint8_t> reply = in.Rest();

    RecorderRect target;
    if (x11::ChooseTarget(rootWidth, rootHeight, region, follow, monitor, target) !=
        x11::TargetResult::kOk)
        return;
    if (target.x < 0 || target.y < 0 || target.width <= 0 || target.height <= 0 ||
        std::int64_t{target.x} + target.width > rootWidth ||
        std::int64_t{target.y} + target.height > rootHeight)
        std::abort();
    const std::int32_t stride = x11::BgrxStride(target.width, target.height);
    if (stride < 0 || reply.size() < 32) return;
    std::uint32_t length;
    std::memcpy(&length, reply.data() + 4, sizeof length);
    if (!x11::ImageReplyHolds(length, reply.size(), stride, target.height)) return;
    // The backend reads every row of the picture from the reply.
    std::uint32_t sum = 0;
    for (int y = 0; y < target.height; ++y)
        sum += reply[32 + static_cast<std::size_t>(y) * stride + stride - 1];
    volatile std::uint32_t keep = sum;
    (void)keep;
}

void Cursor(Input& in) {
    const int originX = in.Take<std::int16_t>(), originY = in.Take<std::int16_t>();
    const int y0 = in.Take<std::uint8_t>(), y1 = in.Take<std::uint8_t>();
    std::vector<std::uint8_t> bytes = in.Rest();
    bytes.resize(std::max<std::size_t>(32, (bytes.size() + 3) / 4 * 4));
    const auto length = static_cast<std::uint32_t>((bytes.size() - 32) / 4);
    std::memcpy(bytes.data() + 4, &length, sizeof length);
    // Aligned as xcb's malloc'ed replies are.
    auto* reply = static_cast<xcb_xfixes_get_cursor_image_reply_t*>(std::malloc(bytes.size()));
    std::memcpy(reply, bytes.data(), bytes.size());
    constexpr int kWidth = 64, kHeight = 48;
    std::vector<std::uint8_t> pixels(kWidth * 4 * kHeight);
    const x11::PictureView view{pixels.data(), kWidth, kHeight, kWidth * 4, originX, originY};
    const RecorderRect r = x11::CursorRect(*reply, view);
    if (r.width > 0 && (r.x < 0 || r.y < 0 || r.x + r.width > kWidth || r.y + r.height > kHeight))
        std::abort();
    x11::BlendCursor(*reply, view, y0, y1);
    std::free(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    switch (in.Take<std::uint8_t>() % 4) {
        case 0:
            Monitors(in.Rest());
            break;
        case 1:
            AtomName(in.Rest());
            break;
        case 2:
            Resize(in);
            break;
        default:
            Cursor(in);
            break;
    }
    return 0;
}
