#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/IRecorderVideoSource.h"
#include "contracts/capture_quiet.h"

// What the capture source needs of a place to take pictures from: the X11
// screen (whole, one monitor or one window), the desktop portal's screen cast
// or the synthetic desktop.
namespace vantrel::quimbro {

// One grabbed picture: packed BGRX (bytes B, G, R, X), rows top-down, `stride`
// bytes apart (at least 4 * width). Owned by the backend; valid until its next
// Grab or its destruction.
struct CapturedImage {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    // The same picture, pixels untouched, as the previous Grab of this
    // backend handed out (a screen cast on an unchanged screen); the source
    // then delivers its earlier conversion again instead of converting anew.
    bool unchanged = false;
    // What changed since the backend's previous picture, where it knows it:
    // `changedCount` rectangles inside the picture, valid as long as the
    // pixels. Null: not known (the whole picture may have changed). Non-null
    // with 0: the picture is the previous one, untouched.
    const RecorderRect* changed = nullptr;
    std::uint32_t changedCount = 0;
    // Set with a false Grab when there is nothing to take for now and nothing
    // went wrong: the chosen monitor or window is gone (the backend has logged
    // it), or a screen cast whose compositor sends pictures only once something
    // changes has had none yet. The source delivers nothing and logs nothing.
    // Decided within the Grab: a picture that arrives just after it does not
    // turn the empty grab into a failure.
    bool absent = false;
};

// Which windows an application share shows. `wholeDesktop`: everything (the
// desktop share, and the default). Otherwise only the top-level windows owned
// by one of `processes`, with their dialogs and pop-up menus; the rest of the
// picture is one flat colour.
struct ApplicationShare {
    bool wholeDesktop = true;
    std::vector<std::uint32_t> processes;
};

// Told about a picture part by part while the backend is still taking the
// rest, so that the work on one part overlaps the taking of the next. Called on
// the thread of the Grab, within it.
class IBandSink {
public:
    virtual ~IBandSink() = default;

    // Rows [firstRow, firstRow + rowCount) of `image` are final; the other rows
    // may still be written. Within one picture the bands come top-down, one
    // after the other, and cover it whole. A backend that has to start again
    // (the screen size changed under it) starts again at row 0, possibly with
    // another size; nothing that it handed over before then stays valid.
    virtual void OnBand(const CapturedImage& image, int firstRow, int rowCount) = 0;
};

// Grab and GrabInBands are called by one thread at a time (the capture
// source's capture lock). WindowOwner may be called from any thread, also
// during a Grab.
class ICaptureBackend {
public:
    virtual ~ICaptureBackend() = default;

    // Takes the picture numbered `sequence` (the source's frame counter; only the
    // synthetic desktop uses it). False when no picture could be taken.
    virtual bool Grab(std::uint32_t sequence, CapturedImage& image) = 0;

    // As Grab, and hands `bands` every part of the picture as soon as that part
    // is final. True only when every row went to `bands`. This one takes the
    // whole picture, then hands it over as one band.
    virtual bool GrabInBands(std::uint32_t sequence, CapturedImage& image, IBandSink& bands) {
        if (!Grab(sequence, image)) return false;
        bands.OnBand(image, 0, image.height);
        return true;
    }

    // What the next pictures show; called on the thread of the Grab, between
    // grabs, whenever the share's choice changed. A backend that cannot hide
    // windows ignores it.
    virtual void SetApplicationShare(const ApplicationShare&) {}

    // The process id that owns `window`, if the backend knows one.
    virtual std::optional<std::uint32_t> WindowOwner(std::uint32_t window) = 0;

    // Capture thread, between grabs, after a Grab whose picture the source
    // delivered: true with `until` filled in when the next Grab would hand out
    // that picture again, unchanged (pointer and all), until `until.handle` is
    // ready or `until.maxWaitMs` have passed (ICaptureQuiet's promise). It
    // may read what the backend's connection has already sent, and keeps it
    // for the next Grab. This default promises nothing.
    virtual bool QuietUntil(CaptureQuietUntil& until) {
        static_cast<void>(until);
        return false;
    }

    // After a failed Grab: why, in a few words, when the backend knows (the
    // capture source logs it); empty otherwise. Capture thread.
    virtual std::string FailureReason() const { return {}; }
};

}  // namespace vantrel::quimbro
