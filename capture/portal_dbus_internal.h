#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "capture/quimbro.h"

// The desktop portal's side of a screen cast, over the session bus:
// CreateSession, SelectSources, Start and OpenPipeWireRemote, each answered by
// the Request object's Response signal.
//
// The D-Bus library is sd-bus (libsystemd): a small C API without a main loop
// of its own, so the calls run on the thread of Initialize and wait on the
// bus directly; the portal backends use it too. GDBus would bring GLib's
// main-loop machinery and libportal needs GLib as well, for four calls.
namespace vantrel::quimbro {

// What a share asks of the portal.
struct PortalRequest {
    PortalScreenCastOptions options;
    bool pointerVisible = true;
    std::string restoreToken;  // empty: none
};

// The portal's cursor modes: the bits of AvailableCursorModes and the values
// of SelectSources' cursor_mode. Embedded and metadata are the PortalPointer
// choices of quimbro.h.
enum class PortalCursorMode : std::uint32_t {
    kHidden = 1,
    kEmbedded = static_cast<std::uint32_t>(PortalPointer::kEmbedded),
    kMetadata = static_cast<std::uint32_t>(PortalPointer::kMetadata),
};

// A started share. Closing it (destruction) closes the portal session, which
// ends the stream.
class IPortalSession {
public:
    virtual ~IPortalSession() = default;
    // The PipeWire node of the shared stream.
    virtual std::uint32_t NodeId() const = 0;
    // The size the portal announced for the stream (0 when it named none).
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // The cursor mode the portal was asked for.
    virtual PortalCursorMode CursorMode() const = 0;
    // The new restore token (empty when the portal gave none).
    virtual const std::string& RestoreToken() const = 0;
    // Hands over the PipeWire connection the portal opened for this share (a
    // file descriptor, owned by the caller from then on); -1 after the first call.
    virtual int TakePipeWireFd() = 0;
};

// Asks the portal for a share. Null with `error` set to one sentence that says
// which step failed and why ("the user cancelled the screen cast dialog", "no
// desktop portal on the session bus (...)", ...). Blocks the calling thread
// until the portal answered, at most `dialogTimeoutMs` for the dialog.
std::unique_ptr<IPortalSession> StartPortalSession(const PortalRequest& request,
                                                   int dialogTimeoutMs, std::string& error);

}  // namespace vantrel::quimbro
