/*
 * Turns raw X replies into checked values and does the arithmetic for whole pictures, without
 * using a connection. Both parsers first ask CoveredBytes how many bytes they may read and then
 * compare each item's size with what is left. For a picture, ChooseTarget gives the rectangle,
 * BgrxStride the bytes per row, and ImageReplyHolds tells whether a received image contains all
 * its rows.
 */
#include <xcb/randr.h>

#include <cstring>

#include "capture/x11_common_internal.h"
#include "capture/x11_replies_internal.h"
#include "contracts/picture_format.h"

namespace vantrel::quimbro::x11 {
namespace {

// Fixed parts of the replies, as the X protocol lays them out.
constexpr std::size_t kReplyHeader = 32;
constexpr std::size_t kMonitorInfo = 24;  // xcb_randr_monitor_info_t, outputs follow
// The parsers copy these structs straight out of the bytes, so their sizes must equal those on the
// wire.
static_assert(sizeof(xcb_randr_get_monitors_reply_t) == kReplyHeader);
static_assert(sizeof(xcb_randr_monitor_info_t) == kMonitorInfo);
static_assert(sizeof(xcb_get_atom_name_reply_t) == kReplyHeader);

template <typename T>
T Read(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The bytes of the reply that its length field covers, or 0 when `size` is
// shorter than the header or than the length field says.
std::size_t CoveredBytes(const std::uint8_t* bytes, std::size_t size) {
    // 0 can stand for failure because a valid reply covers at least its 32 header bytes.
    if (size < kReplyHeader) return 0;
    const std::size_t covered = ReplyBytes(Read<std::uint32_t>(bytes + 4));
    return covered > size ? 0 : covered;
}

}  // namespace

bool ParseMonitorsReply(const void* reply, std::size_t size, std::vector<MonitorEntry>& monitors) {
    monitors.clear();
    const auto* bytes = static_cast<const std::uint8_t*>(reply);
    const std::size_t end = CoveredBytes(bytes, size);
    if (end == 0) return false;
    const auto header = Read<xcb_randr_get_monitors_reply_t>(bytes);
    // Each monitor takes at least kMonitorInfo bytes: a count beyond that is a lie.
    if (header.nMonitors > (end - kReplyHeader) / kMonitorInfo) return false;
    // Filled apart from the result, so a reply that breaks off at a later monitor leaves
    // `monitors` empty.
    std::vector<MonitorEntry> found;
    found.reserve(header.nMonitors);
    std::size_t at = kReplyHeader;
    // Two monitors with one output each take 32 + 28 + 28 = 88 bytes. `at` does not pass `end`,
    // since each step is checked first, so `end - at` cannot wrap.
    for (std::uint32_t i = 0; i < header.nMonitors; ++i) {
        if (end - at < kMonitorInfo) return false;
        const auto info = Read<xcb_randr_monitor_info_t>(bytes + at);
        at += kMonitorInfo;
        const std::size_t outputs = 4 * static_cast<std::size_t>(info.nOutput);
        if (end - at < outputs) return false;
        at += outputs;
        found.push_back({info.name, info.x, info.y, info.width, info.height, info.primary != 0});
    }
    monitors = std::move(found);
    return true;
}

bool ParseAtomNameReply(const void* reply, std::size_t size, std::string& name) {
    name.clear();
    const auto* bytes = static_cast<const std::uint8_t*>(reply);
    const std::size_t end = CoveredBytes(bytes, size);
    if (end == 0) return false;
    const auto header = Read<xcb_get_atom_name_reply_t>(bytes);
    // The name has no terminating zero; its length field is the only limit and must fit behind the
    // header.
    if (header.name_len > end - kReplyHeader) return false;
    name.assign(reinterpret_cast<const char*>(bytes + kReplyHeader), header.name_len);
    return true;
}

TargetResult ChooseTarget(int rootWidth, int rootHeight, const RecorderRect& region,
                          bool followMonitor, const RecorderRect& monitor, RecorderRect& target) {
    target = {0, 0, 0, 0};
    if (region.width != 0) {
        // Added in 64 bits, because a large x plus the width could overflow an int and seem to
        // fit.
        if (std::int64_t{region.x} + region.width > rootWidth ||
            std::int64_t{region.y} + region.height > rootHeight)
            return TargetResult::kRegionOutside;
        if (region.x < 0 || region.y < 0 || region.width < 0 || region.height <= 0)
            return TargetResult::kNothing;
        target = region;
        return TargetResult::kOk;
    }
    const RecorderRect r = followMonitor
                               ? Clip(monitor, rootWidth, rootHeight)
                               : Clip({0, 0, rootWidth, rootHeight}, rootWidth, rootHeight);
    if (r.width <= 0 || r.height <= 0) return TargetResult::kNothing;
    target = r;
    return TargetResult::kOk;
}

std::int32_t BgrxStride(int width, int height) {
    // Rejects sizes that do not fit before the stride is computed.
    if (PictureSize(32, width, height) < 0) return -1;
    return PictureStride(32, width);
}

bool ImageReplyHolds(std::uint32_t length, std::size_t size, std::int32_t stride, int rows) {
    if (stride <= 0 || rows <= 0) return false;
    const std::size_t covered = ReplyBytes(length);
    if (covered > size) return false;
    // Dividing avoids an overflow in rows * stride. With stride 2560 and 480 rows, length 307200
    // gives exactly 480; one unit less gives 479 and fails.
    return (covered - kReplyHeader) / static_cast<std::size_t>(stride) >=
           static_cast<std::size_t>(rows);
}

}  // namespace vantrel::quimbro::x11
