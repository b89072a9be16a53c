#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/window_owner.h"

namespace vantrel::platform {
namespace {

constexpr char kPidAtomName[] = "_NET_WM_PID";

// 0 when the server cannot tell.
xcb_atom_t InternPidAtom(xcb_connection_t* connection) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 1, sizeof(kPidAtomName) - 1, kPidAtomName);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

bool QueryOwner(xcb_connection_t* connection, xcb_atom_t pidAtom, std::uintptr_t window,
                std::uint32_t* processId) {
    if (window == 0 || window > 0xFFFFFFFFu || pidAtom == XCB_ATOM_NONE) return false;
    const xcb_get_property_cookie_t cookie = xcb_get_property(
        connection, 0, static_cast<xcb_window_t>(window), pidAtom, XCB_ATOM_CARDINAL, 0, 1);
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, &error);
    std::free(error);
    if (reply == nullptr) return false;
    bool found = false;
    if (reply->type == XCB_ATOM_CARDINAL && reply->format == 32 &&
        xcb_get_property_value_length(reply) >= 4) {
        std::uint32_t pid = 0;
        std::memcpy(&pid, xcb_get_property_value(reply), sizeof pid);
        *processId = pid;
        found = true;
    }
    std::free(reply);
    return found;
}

// The process-wide connection to the default display, made on first use and
// made again when it broke.
class DefaultDisplay {
public:
    ~DefaultDisplay() {
        if (m_pConnection != nullptr) xcb_disconnect(m_pConnection);
    }

    bool Query(std::uintptr_t window, std::uint32_t* processId) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pConnection != nullptr && xcb_connection_has_error(m_pConnection)) {
            xcb_disconnect(m_pConnection);
            m_pConnection = nullptr;
        }
        if (m_pConnection == nullptr) {
            xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
            if (xcb_connection_has_error(connection)) {
                xcb_disconnect(connection);
                return false;
            }
            m_pConnection = connection;
            m_nPidAtom = InternPidAtom(connection);
        }
        return QueryOwner(m_pConnection, m_nPidAtom, window, processId);
    }

private:
    std::mutex m_mutex;
    xcb_connection_t* m_pConnection = nullptr;  // Guarded by m_mutex.
    xcb_atom_t m_nPidAtom = XCB_ATOM_NONE;      // Guarded by m_mutex.
};

}  // namespace

bool GetWindowProcessId(std::uintptr_t window, std::uint32_t* processId) {
    static DefaultDisplay display;
    return display.Query(window, processId);
}

bool GetWindowProcessIdOnDisplay(const char* display, std::uintptr_t window,
                                 std::uint32_t* processId) {
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    bool found = false;
    if (!xcb_connection_has_error(connection))
        found = QueryOwner(connection, InternPidAtom(connection), window, processId);
    xcb_disconnect(connection);
    return found;
}

}  // namespace vantrel::platform
