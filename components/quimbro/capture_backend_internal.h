#pragma once
#include <cstdint>
#include <optional>

// What the capture source needs of a place to take pictures from: the X11
// screen or the synthetic desktop.
namespace vantrel::quimbro {

// One grabbed picture: packed BGRX (bytes B, G, R, X), rows top-down, `stride`
// bytes apart (at least 4 * width). Owned by the backend; valid until its next
// Grab or its destruction.
struct CapturedImage {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// Grab is called by one thread at a time (the capture source's capture lock).
// WindowOwner may be called from any thread, also during a Grab.
class ICaptureBackend {
public:
    virtual ~ICaptureBackend() = default;

    // Takes the picture numbered `sequence` (the source's frame counter; only the
    // synthetic desktop uses it). False when no picture could be taken.
    virtual bool Grab(std::uint32_t sequence, CapturedImage& image) = 0;

    // The process id that owns `window`, if the backend knows one.
    virtual std::optional<std::uint32_t> WindowOwner(std::uint32_t window) = 0;
};

}  // namespace vantrel::quimbro
