#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"

// The H.264 codec object: one process-wide object holding one encoder and one
// decoder, which never disturb each other (the sharing and the viewing engine
// may live at once). Pictures are in the format of contracts/picture_format.h.
// Results are 0 for success.
class VANTREL_API IRtFaldeno {
public:
    // Reference-counted process-wide object: every Instance() that returns
    // non-null is matched by one Release(); the last Release() destroys it.
    static IRtFaldeno* Instance();
    static void Release();

    // encoder 1: sets up (or sets up again) the encoder; encoder 0: the decoder.
    // bitsPerPixel 24 or 32; width and height > 0. `quality` is the H.264
    // quantiser held constant for every frame (0 sharpest .. 51 coarsest; other
    // values are clamped). `frameRate` is the encoder's frame rate (the decoder
    // ignores it). Nonzero: refused, the previous set-up is gone.
    virtual int Init(int encoder, int bitsPerPixel, int quality, int frameRate, int width,
                     int height) = 0;

    // Encodes one picture. On 0: *outData is the whole Annex-B access unit,
    // owned by the codec and valid until the next Encode; *outLength its length;
    // *outIsKey nonzero for an IDR frame. A picture identical to the previous one
    // with no key frame pending gives 0 with *outLength 0. Nonzero before a
    // successful encoder Init. `value` and `reserved` are not used.
    virtual int Encode(unsigned char** outData, int* outLength, int* outIsKey,
                       const unsigned char* picture, std::uint32_t value, int reserved) = 0;

    // Decodes one whole access unit. On 0 with *outLength > 0: *outPicture is the
    // picture at the depth and in the format set by the decoder Init, owned by
    // the codec and valid until the next Decode or Init, *outLength = stride *
    // height. Corrupt or undecodable input: nonzero, or 0 with *outLength 0.
    // *outExtra receives 0. `isKey` is 1 for a frame marked as key frame.
    virtual int Decode(unsigned char** outPicture, int* outLength, int* outExtra,
                       const unsigned char* data, int length, int isKey) = 0;

    // The next encoded frame is an IDR frame. Any thread, also during Encode.
    virtual int ForceIFrame() = 0;

protected:
    IRtFaldeno() = default;
    ~IRtFaldeno() = default;
};
