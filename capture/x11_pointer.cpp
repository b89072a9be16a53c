/*
 * Turns X events into two flags, pointer image changed and pointer moved, so that a caller need
 * not ask the server for either. Select subscribes to cursor notifications and, where it can, to
 * XInput motion through hand-built requests, and keeps the numbers the server assigned to both.
 * Handle compares each event with those numbers and raises a flag; until Select has succeeded it
 * matches nothing.
 */
#include <sys/uio.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <cstdlib>

#include "capture/x11_common_internal.h"
#include "capture/x11_pointer_internal.h"

namespace vantrel::quimbro::x11 {
namespace {

// XInput 2 by its wire format (X Input Extension protocol 2.2): the client
// library's binding is not needed for two requests and two event types.
xcb_extension_t g_XInput = {"XInputExtension", 0};
constexpr std::uint8_t kXiQueryVersion = 47;
constexpr std::uint8_t kXiSelectEvents = 46;
constexpr std::uint16_t kXiAllMasterDevices = 1;
constexpr std::uint16_t kXiMotion = 6;
constexpr std::uint16_t kXiRawMotion = 17;

struct XiQueryVersionRequest {
    std::uint8_t majorOpcode, minorOpcode;
    std::uint16_t length;
    std::uint16_t major, minor;
};
struct XiQueryVersionReply {
    std::uint8_t responseType, pad0;
    std::uint16_t sequence;
    std::uint32_t length;
    std::uint16_t major, minor;
};
struct XiSelectEventsRequest {
    std::uint8_t majorOpcode, minorOpcode;
    std::uint16_t length;
    std::uint32_t window;
    std::uint16_t maskCount, pad0;
    std::uint16_t device, maskWords;  // one mask of one 32-bit word
    std::uint32_t mask;
};
static_assert(sizeof(XiQueryVersionRequest) == 8 && sizeof(XiSelectEventsRequest) == 20);

// Sends one request of XInput; xcb fills in the major opcode and the length.
unsigned int SendXi(xcb_connection_t* c, void* request, std::size_t size, std::uint8_t minor,
                    bool isVoid) {
    iovec parts[3];  // xcb_send_request needs two in front of the request's own
    parts[2].iov_base = request;
    parts[2].iov_len = size;
    xcb_protocol_request_t info{1, &g_XInput, minor, isVoid ? std::uint8_t{1} : std::uint8_t{0}};
    // A checked request keeps its error out of the event queue and holds it for this sequence
    // number, so the caller has to wait for the reply or check the request.
    return xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &info);
}

// XInput 2.2 or later announced and motion of every master pointer selected on
// `root`; the major opcode, or 0.
std::uint8_t SelectXiMotion(xcb_connection_t* c, xcb_window_t root) {
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &g_XInput);
    if (xi == nullptr || !xi->present) return 0;
    XiQueryVersionRequest version{0, kXiQueryVersion, 0, 2, 2};
    xcb_generic_error_t* error = nullptr;
    void* reply =
        xcb_wait_for_reply(c, SendXi(c, &version, sizeof version, kXiQueryVersion, false), &error);
    std::free(error);
    if (reply == nullptr) return 0;
    const auto* v = static_cast<const XiQueryVersionReply*>(reply);
    // The server answers with the version it will speak: 2.2 and 3.0 pass, 2.1 does not.
    const bool enough = v->major > 2 || (v->major == 2 && v->minor >= 2);
    std::free(reply);
    if (!enough) return 0;
    // Bits 6 and 17 give the mask 0x20040, which fits the one word announced by maskWords.
    XiSelectEventsRequest select{0,
                                 kXiSelectEvents,
                                 0,
                                 root,
                                 1,
                                 0,
                                 kXiAllMasterDevices,
                                 1,
                                 (1u << kXiMotion) | (1u << kXiRawMotion)};
    const xcb_void_cookie_t cookie{SendXi(c, &select, sizeof select, kXiSelectEvents, true)};
    if (auto failed = Own(xcb_request_check(c, cookie))) return 0;
    return xi->major_opcode;
}

}  // namespace

bool CPointerEvents::Select(xcb_connection_t* c, xcb_window_t root, std::uint32_t xfixesMajor) {
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes == nullptr || !xfixes->present || xfixesMajor < 2) return false;
    xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    m_nXfixesEvent = xfixes->first_event;
    m_nXiOpcode = SelectXiMotion(c, root);
    // Both start raised, so the first picture asks for the pointer instead of relying on events
    // from before the selection.
    m_bShapeChanged = m_bMoved = true;
    return true;
}

bool CPointerEvents::Handle(const xcb_generic_event_t* event) {
    // The top bit marks events sent by another client; without the mask those would match no type.
    const std::uint8_t type = event->response_type & 0x7F;
    if (m_nXfixesEvent != 0 && type == m_nXfixesEvent + XCB_XFIXES_CURSOR_NOTIFY) {
        m_bShapeChanged = true;
        return true;
    }
    if (m_nXiOpcode != 0 && type == XCB_GE_GENERIC) {
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        // Extensions share the generic event type, so the opcode tells whose event this is;
        // another extension's is left to the caller.
        if (ge->extension != m_nXiOpcode) return false;
        if (ge->event_type == kXiMotion || ge->event_type == kXiRawMotion) m_bMoved = true;
        return true;
    }
    return false;
}

}  // namespace vantrel::quimbro::x11
