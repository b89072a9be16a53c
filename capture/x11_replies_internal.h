#pragma once
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "contracts/IRecorderVideoSource.h"

// Checked readings of the X server's replies that the X11 backends act on when
// the screen, a monitor or a shared window changes size: RandR's monitor list
// and the atom names of its monitors, the geometry of the root window or of a
// window's composite pixmap, and the image replies sized from it. xcb hands a
// reply over as it came, 32 bytes and four times its length field; every
// count and length inside it is the server's word and is checked here against
// those bytes before anything is read. No function here talks to the server.
namespace vantrel::quimbro::x11 {

// The bytes xcb read for a reply whose length field is `length`.
constexpr std::size_t ReplyBytes(std::uint32_t length) {
    return 32 + 4 * static_cast<std::size_t>(length);
}

// One monitor of a RandR 1.5 GetMonitors reply.
struct MonitorEntry {
    xcb_atom_t name = XCB_ATOM_NONE;
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};

// The monitors of a GetMonitors reply of `size` bytes at `reply` (any
// alignment), in the server's order. false, with `monitors` empty, when the
// reply is shorter than its header or than its length field says, or when its
// monitor count or a monitor's output list runs past its end.
bool ParseMonitorsReply(const void* reply, std::size_t size, std::vector<MonitorEntry>& monitors);

// The name in a GetAtomName reply of `size` bytes. false, with `name` empty,
// when the reply is shorter than its header or than its name length says.
bool ParseAtomNameReply(const void* reply, std::size_t size, std::string& name);

enum class TargetResult { kOk, kRegionOutside, kNothing };

// The rectangle of a root window of rootWidth x rootHeight (its GetGeometry
// reply) that a whole picture takes: the fixed `region` when its width is not
// 0 (checked inside the screen when the backend opened: x, y >= 0), else the
// `monitor` clipped to the screen when `followMonitor`, else the whole root.
// kRegionOutside when the screen no longer holds the region; kNothing when
// what is left has no pixels (a monitor off the screen, a root of size 0).
// On kOk, `target` lies inside the root and is not empty.
TargetResult ChooseTarget(int rootWidth, int rootHeight, const RecorderRect& region,
                          bool followMonitor, const RecorderRect& monitor, RecorderRect& target);

// The stride of a BGRX picture of width x height (a geometry reply), or -1
// when either is not positive or the picture does not fit a signed 32-bit
// size.
std::int32_t BgrxStride(int width, int height);

// Whether a GetImage reply of `size` bytes (its length field `length`) holds
// `rows` rows of `stride` bytes after its 32-byte header. false for a stride
// or row count that is not positive.
bool ImageReplyHolds(std::uint32_t length, std::size_t size, std::int32_t stride, int rows);

}  // namespace vantrel::quimbro::x11
