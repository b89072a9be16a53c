/*
 * Finds the process behind an X11 window by reading its pid property over xcb and climbing from
 * parent to parent until a window has one. Callers come in either through one shared,
 * mutex-guarded connection or through a connection opened for a single call. Both paths narrow the
 * handle to an X id in QueryOwner and then take the same walk in QueryWindowOwner. An atom is only
 * meaningful to the server that issued it, so each connection is paired with the atom obtained
 * over it.
 */
#include "platform/window_owner_x11.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/window_owner.h"

namespace vantrel::platform {
namespace {

constexpr char kPidAtomName[] = "_NET_WM_PID";
// Deeper than any real window tree; ends a walk through a server that answers
// nonsense.
constexpr int kMaxDepth = 64;

bool QueryOwner(xcb_connection_t* connection, xcb_atom_t pidAtom, std::uintptr_t window,
                std::uint32_t* processId) {
    // X ids have 32 bits. Without this test the cast below would drop the upper half, and
    // 0x100000005 would be answered as window 5.
    if (window > 0xFFFFFFFFu) return false;
    const std::optional<std::uint32_t> owner =
        QueryWindowOwner(connection, pidAtom, static_cast<xcb_window_t>(window));
    if (!owner) return false;
    *processId = *owner;
    return true;
}

// The process-wide connection to the default display, made on first use and
// made again when it broke.
class DefaultDisplay {
public:
    ~DefaultDisplay() {
        if (m_pConnection != nullptr) xcb_disconnect(m_pConnection);
    }

    bool Query(std::uintptr_t window, std::uint32_t* processId) {
        // Held through the whole lookup, so no thread can disconnect the connection while another
        // waits for a reply on it. Concurrent callers therefore take turns.
        std::lock_guard<std::mutex> lock(m_mutex);
        // An xcb connection never recovers from an error, so it is replaced here. One that breaks
        // during a lookup fails that call, and the next call reconnects.
        if (m_pConnection != nullptr && xcb_connection_has_error(m_pConnection)) {
            xcb_disconnect(m_pConnection);
            m_pConnection = nullptr;
        }
        if (m_pConnection == nullptr) {
            xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
            // xcb_connect reports failure through an object in the error state, not through null,
            // and that object must be released with xcb_disconnect too. The member stays null, so
            // the next call tries again.
            if (xcb_connection_has_error(connection)) {
                xcb_disconnect(connection);
                return false;
            }
            m_pConnection = connection;
            m_nPidAtom = InternWindowPidAtom(connection);
        }
        return QueryOwner(m_pConnection, m_nPidAtom, window, processId);
    }

private:
    std::mutex m_mutex;
    xcb_connection_t* m_pConnection = nullptr;  // Guarded by m_mutex.
    xcb_atom_t m_nPidAtom = XCB_ATOM_NONE;      // Guarded by m_mutex.
};

}  // namespace

xcb_atom_t InternWindowPidAtom(xcb_connection_t* connection) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 1, sizeof(kPidAtomName) - 1, kPidAtomName);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// Each pass ends in one of three ways: a pid was read, the walk moves to the parent, or it stops
// with an empty result. For a grandchild whose top-level window alone carries 4242, the third pass
// returns 4242.
std::optional<std::uint32_t> QueryWindowOwner(xcb_connection_t* connection, xcb_atom_t pidAtom,
                                              xcb_window_t window) {
    if (pidAtom == XCB_ATOM_NONE) return std::nullopt;
    for (int depth = 0; depth < kMaxDepth && window != 0; ++depth) {
        // Both questions go out at once: one round trip per level.
        const xcb_get_property_cookie_t property =
            xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1);
        const xcb_query_tree_cookie_t tree = xcb_query_tree(connection, window);
        xcb_generic_error_t* error = nullptr;
        xcb_get_property_reply_t* owner = xcb_get_property_reply(connection, property, &error);
        std::free(error);
        error = nullptr;
        // Collected even when the first reply failed, so no reply stays queued in the connection.
        xcb_query_tree_reply_t* place = xcb_query_tree_reply(connection, tree, &error);
        std::free(error);
        std::optional<std::uint32_t> pid;
        bool walkOn = false;
        // No reply: no such window. The root is nobody's.
        if (owner != nullptr && place != nullptr && window != place->root) {
            // A missing property comes back as a valid reply with type none and no data, so the
            // type, format and length are tested before the value is read.
            if (owner->type == XCB_ATOM_CARDINAL && owner->format == 32 &&
                xcb_get_property_value_length(owner) >= 4) {
                std::uint32_t value = 0;
                std::memcpy(&value, xcb_get_property_value(owner), sizeof value);
                pid = value;
            } else {
                walkOn = true;
                // For a top-level window this is the root. The next pass then stops at the root
                // test above, so a pid property on the root itself is never used.
                window = place->parent;
            }
        }
        std::free(owner);
        std::free(place);
        if (!walkOn) return pid;
    }
    return std::nullopt;
}

bool GetWindowProcessId(std::uintptr_t window, std::uint32_t* processId) {
    // Built once, on the first call, even when several threads arrive together; its destructor
    // closes the connection at process exit.
    static DefaultDisplay display;
    return display.Query(window, processId);
}

bool GetWindowProcessIdOnDisplay(const char* display, std::uintptr_t window,
                                 std::uint32_t* processId) {
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    bool found = false;
    if (!xcb_connection_has_error(connection))
        found = QueryOwner(connection, InternWindowPidAtom(connection), window, processId);
    // Needed after a failed connect as well, since that also returns an object to release.
    xcb_disconnect(connection);
    return found;
}

}  // namespace vantrel::platform
