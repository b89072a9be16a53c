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

    // Coarser coding, for a bitrate ceiling: from the next Encode on, the
    // macroblocks of a delta frame are coded `delta` quantiser steps coarser
    // than the Init's quality, those of a key frame `key` steps, and those an
    // encoder codes once more, finer, for settled regions `refine` steps
    // coarser than it would refine them; each clamped to 0..kMaxQpRaise, the
    // result to the codec's range. All 0 (the state after construction): the stream is
    // exactly what it is without this call. Any thread. An encoder that
    // cannot do it ignores it.
    virtual void SetQpRaise(int delta, int key, int refine) {
        (void)delta;
        (void)key;
        (void)refine;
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
    // the decoder and valid until the next Decode or Init; 0 with *outLength 0:
    // no picture in this unit; nonzero with *outLength 0: refused or corrupt.
    // `isKey`: nonzero when the unit came marked as a key frame; a hint the
    // decoder may ignore (the H.264 decoder does).
    virtual int Decode(unsigned char** outPicture, int* outLength, const unsigned char* data,
                       int length, int isKey) = 0;
};
