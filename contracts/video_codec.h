#pragma once
// The encoder and the decoder the engines work with: two separate objects,
// each owned by the engine it is handed to (std::unique_ptr in
// ShareCollaborators / BrowseCollaborators). Inside the library only; the
// installed IRtFaldeno is an adapter over one encoder and one decoder.
// Pictures are in the format of contracts/picture_format.h; results are 0 for
// success, the nonzero codes those of codec/faldeno.h.

#include <cstdint>

#include "contracts/IRecorderVideoSource.h"

// The most steps SetQpRaise moves a frame's quantiser: H.264 codes each
// macroblock's quantiser as a step of -26..25 from the one before, starting
// from the picture's.
constexpr int kMaxQpRaise = 25;
// Which frame of a stream: the key frame it follows (its H.264 idr_pic_id) and
// its number since that key frame (frame_num, counted modulo 2^15).
struct VideoFrameName {
    std::uint32_t keyId = 0;
    std::uint32_t number = 0;
};

// Threads: Init and Encode one at a time (the caller's or the capture thread);
// ForceKeyFrame from any thread at any time, also during Encode.
class IVideoEncoder {
public:
    virtual ~IVideoEncoder() = default;

    // Sets up (or sets up again) for pictures of this depth and size, with the
    // limits of IRtFaldeno::Init (encoder 1). The first frame after it is an
    // IDR frame. Nonzero: refused, and no set-up is left.
    virtual int Init(int bitsPerPixel, int quality, int frameRate, int width, int height) = 0;

    // Encodes one picture of the Init's size and depth (read only during the
    // call). `changed` null: what changed is not known, and every row is
    // compared with the last picture. Non-null: `changedCount` rectangles
    // outside of which the picture equals the last one; how their rows are
    // treated is the encoder's option (an encoder made for a capture source
    // that compares rows itself converts them without comparing them again);
    // 0 rectangles: unchanged. An unchanged picture with no key frame pending
    // gives 0 with *outLength 0 and *outData null, unless the encoder codes
    // settled regions once more, finer (its option): then an unchanged picture
    // may give such a delta frame until all are refined. On 0 with *outLength > 0:
    // *outData is the Annex-B access unit, owned by the encoder and valid until
    // the next Encode or Init; *outIsKey nonzero for an IDR frame.
    virtual int Encode(unsigned char** outData, int* outLength, int* outIsKey,
                       const unsigned char* picture, const RecorderRect* changed,
                       std::uint32_t changedCount) = 0;

    // The next encoded frame is an IDR frame, also when its picture is unchanged.
    virtual void ForceKeyFrame() = 0;

    // Whether an Encode of an unchanged picture could give a frame, now or
    // after more such calls: a key frame or a recovery pending, settled
    // regions not yet coded once more. false: it gives nothing until the
    // picture changes or one of those is asked for, so a caller may skip the
    // calls meanwhile (such an encoder counts no settle time while it is not
    // called). Same thread as Encode. This default: true.
    virtual bool MayCodeUnchanged() { return true; }

    // How many steps finer than the Init's quality this encoder codes key
    // frames, as the last Init set up; SetQpRaise's key steps count from
    // there. Same thread as Init. This default: 0.
    virtual int KeyQpFiner() { return 0; }

    // Coarser coding, for a bitrate ceiling: from the next Encode on, the
    // macroblocks of a delta frame are coded `delta` quantiser steps coarser
    // than the Init's quality, those of a key frame `key` steps coarser than
    // the encoder codes key frames (KeyQpFiner), and those an encoder codes
    // once more, finer, for settled regions `refine` steps coarser than it
    // would refine them; each clamped to 0..kMaxQpRaise (`key` to
    // 0..kMaxQpRaise + KeyQpFiner()), the result to the codec's range. All 0
    // (the state after construction): the stream is exactly what it is
    // without this call. Any thread. An encoder that cannot do it ignores it.
    virtual void SetQpRaise(int delta, int key, int refine) {
        (void)delta;
        (void)key;
        (void)refine;
    }

    // Recovery by reference; any thread (serialised with Encode by the
    // encoder). The receiver decoded
    // every frame up to `lastGood` whole and lost one after it. true: taken,
    // and the next encoded frame (also of an unchanged picture) is predicted
    // from the newest long-term reference the receiver confirmed, or is an IDR
    // frame when there is none (or the encoder keeps no long-term references).
    // false, and nothing changes: `lastGood` names no frame this encoder sent
    // since its last key frame. This default asks for a key frame.
    virtual bool RequestRecovery(VideoFrameName lastGood) {
        static_cast<void>(lastGood);
        ForceKeyFrame();
        return true;
    }

    // The receiver holds `frame` whole, and a frame marked it as a long-term
    // reference (IVideoDecoder::LastFrame); any thread. false, and
    // nothing changes: no such frame was sent since the last key frame, or the
    // encoder keeps no long-term references (this default).
    virtual bool ConfirmReference(VideoFrameName frame) {
        static_cast<void>(frame);
        return false;
    }
};

// Threads: one at a time (Init on the caller's thread, Decode on the render
// thread, ordered by the engine's picture lock).
class IVideoDecoder {
public:
    virtual ~IVideoDecoder() = default;

    // Sets up for pictures of this depth and size (IRtFaldeno::Init, encoder 0).
    // Nonzero: refused; a decoder that worked keeps working with its old size.
    virtual int Init(int bitsPerPixel, int width, int height) = 0;

    // Decodes one whole access unit, as IRtFaldeno::Decode: on 0 with
    // *outLength > 0, *outPicture is the picture of the Init's format, owned by
    // the decoder, read-only (it may be brought up to date in place) and valid
    // until the next Decode or Init; 0 with *outLength 0:
    // no picture in this unit; nonzero with *outLength 0: refused or corrupt.
    // `isKey`: nonzero when the unit came marked as a key frame; a hint the
    // decoder may ignore (the H.264 decoder does).
    virtual int Decode(unsigned char** outPicture, int* outLength, const unsigned char* data,
                       int length, int isKey) = 0;

    // After a Decode that gave a picture decoded whole: true, with the frame's
    // name, and `*marked` true with `*markedName` when the frame marked a
    // frame (itself or an earlier one) as a long-term reference (to be
    // confirmed to the encoder). false when the last Decode gave no such
    // picture or the decoder does not know (this default).
    virtual bool LastFrame(VideoFrameName* name, bool* marked, VideoFrameName* markedName) {
        static_cast<void>(name);
        static_cast<void>(marked);
        static_cast<void>(markedName);
        return false;
    }
};
