#pragma once
#include <xcb/xcb.h>

#include <cstdint>

// What tells the X11 screen that its drawn pointer may be out of date without
// a round trip per picture: XFixes cursor notifications for the pointer's
// image, XInput 2 motion on the root window for its place.
namespace vantrel::quimbro::x11 {

// Selected on one root window of one connection. The connection's owner reads
// the events and hands each to Handle; one thread at a time.
//
// XInput 2 plain motion reaches the root only while the window under the
// pointer (or one between it and the root) takes no motion itself, and raw
// motion comes only from input devices, not from a warp or XTest: a pointer
// that a program moves over a window that takes motion is heard by neither,
// which is why the screen still asks where the pointer is now and then
// (X11ScreenOptions::pointerCheckMs) and whenever the screen changed.
class CPointerEvents {
public:
    // Selects DisplayCursor notifications (XFixes 2 or later, which the caller
    // has asked the version of: `xfixesMajor`) and, where the server has
    // XInput 2.2 or later, motion and raw motion of every master pointer. false
    // without cursor notifications: the caller then asks for the pointer every
    // picture.
    bool Select(xcb_connection_t* connection, xcb_window_t root, std::uint32_t xfixesMajor);

    // Whether `event` is one of the selected ones; if so it is taken note of.
    bool Handle(const xcb_generic_event_t* event);

    // Whether motion events come (XInput 2 selected).
    bool HearsMotion() const { return m_nXiOpcode != 0; }

    // The pointer's image changed since the last TakeShapeChange (true before
    // the first).
    bool TakeShapeChange() {
        const bool changed = m_bShapeChanged;
        m_bShapeChanged = false;
        return changed;
    }
    // An event came that TakeShapeChange or TakeMotion has not taken yet.
    bool Pending() const { return m_bShapeChanged || m_bMoved; }
    // The pointer moved since the last TakeMotion.
    bool TakeMotion() {
        const bool moved = m_bMoved;
        m_bMoved = false;
        return moved;
    }

private:
    std::uint8_t m_nXfixesEvent = 0;  // first event of XFixes; 0: not selected
    std::uint8_t m_nXiOpcode = 0;     // major opcode of XInput; 0: not selected
    bool m_bShapeChanged = true;
    bool m_bMoved = true;
};

}  // namespace vantrel::quimbro::x11
