#pragma once
#include <cstdint>

#include "contracts/IRecorderVideoSource.h"
#include "util/h/vantrel_export.h"

// The H.264 codec object: one process-wide object holding one encoder and one
// decoder, which never disturb each other. The engines have encoders and
// decoders of their own (contracts/video_codec.h); this object is for the
// library's other callers. Pictures are in the format of contracts/picture_format.h.
// Results are 0 for success; the nonzero codes are listed in
// codec/faldeno.h.
//
// Threads: the encoder side (Init(1, ...), Encode) and the decoder side
// (Init(0, ...), Decode) each have their own lock, so one thread may encode while
// another decodes. Calls on one side are serialised by that lock; an Init waits
// for a running Encode or Decode of its side. ForceIFrame takes no lock.
class VANTREL_API IRtFaldeno {
public:
    // Reference-counted process-wide object: every Instance() that returns
    // non-null is matched by one Release(); the last Release() destroys it. A
    // Release without a matching Instance does nothing. Both are thread-safe.
    // Defined by the composition root (library/).
    static IRtFaldeno* Instance();
    static void Release();

    // encoder 1: sets up (or sets up again) the encoder; encoder 0: the decoder.
    // bitsPerPixel 24 or 32; width and height > 0, and the picture size must fit
    // in a signed 32-bit integer. The encoder also refuses what H.264 level 5.2
    // cannot hold (more than 36864 macroblocks, or a side over 8688 pixels) and
    // sides under 15 pixels, which the codec cannot code.
    // Odd sizes work: they are coded one pixel larger (H.264 4:2:0 has only even
    // sizes) and the decoder crops back to the size of its Init.
    // `quality` is the H.264 quantiser held constant for every frame, no rate
    // control (0 sharpest .. 51 coarsest; other values are clamped). `frameRate`
    // is the encoder's frame rate, clamped to 1 .. 60 (the decoder ignores it).
    // The encoder's first frame after Init is an IDR frame.
    // Nonzero: refused, the previous set-up of that side is gone.
    virtual int Init(int encoder, int bitsPerPixel, int quality, int frameRate, int width,
                     int height) = 0;

    // Encodes one picture of the size and depth of the encoder Init (`picture`
    // is read only during the call). On 0: *outData is the whole Annex-B access
    // unit, owned by the codec and valid until the next Encode or encoder Init;
    // *outLength its length; *outIsKey nonzero for an IDR frame (which carries
    // the parameter sets, so a decoder can start there). A picture byte-for-byte
    // equal to the last encoded one, with no key frame pending, is not encoded:
    // 0 with *outLength 0 and *outData null. Nonzero (with *outLength 0) before a
    // successful encoder Init or when the codec fails. `value` and `reserved` are
    // not used.
    virtual int Encode(unsigned char** outData, int* outLength, int* outIsKey,
                       const unsigned char* picture, std::uint32_t value, int reserved) = 0;

    // Decodes one whole access unit (`data` is read only during the call), with
    // no delay: a unit that holds a picture gives that picture at once. On 0 with
    // *outLength > 0: *outPicture is the picture at the depth and in the format
    // set by the decoder Init, owned by the codec, read-only (the codec brings
    // it up to date in place) and valid until the next Decode or decoder Init,
    // *outLength = stride * height. 0 with *outLength 0: the
    // unit held no picture (parameter sets only, or a frame whose reference was
    // lost). Corrupt or truncated input, or a frame that needs a lost reference:
    // nonzero with *outLength 0; decoding resumes at the next IDR frame.
    // A stream whose pictures have another size than the decoder Init's (other
    // than the one extra row or column of an odd size) is refused with nonzero
    // rather than delivered, so a caller's buffer of the Init size always fits.
    // *outExtra (may be null) receives 0. `isKey` is not needed and not used.
    virtual int Decode(unsigned char** outPicture, int* outLength, int* outExtra,
                       const unsigned char* data, int length, int isKey) = 0;

    // The next encoded frame is an IDR frame, also when its picture is unchanged.
    // Any thread, also during Encode (a request that arrives during an Encode is
    // kept for the next one). Always 0.
    virtual int ForceIFrame() = 0;

    // As Encode, told which parts of `picture` changed since the picture of the
    // last Encode or EncodeChanged (the capture's RecorderFrame rectangles):
    // `changed` null means not known (the whole picture is compared, as
    // Encode does); non-null, `changedCount` rectangles outside of which the
    // picture equals that last one, so only their rows are compared and
    // converted (0 rectangles: unchanged). Rectangles are clipped to the
    // picture; empty ones are ignored. The result is the same access unit
    // that Encode gives for the same pictures, provided the rectangles are
    // true. Added after ForceIFrame so that the earlier entries keep their
    // places in the table.
    virtual int EncodeChanged(unsigned char** outData, int* outLength, int* outIsKey,
                              const unsigned char* picture, const RecorderRect* changed,
                              std::uint32_t changedCount) = 0;

protected:
    IRtFaldeno() = default;
    ~IRtFaldeno() = default;
};
