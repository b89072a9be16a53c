#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "contracts/IRtFaldeno.h"
#include "contracts/video_codec.h"

// Hand-written stand-ins for the codec: a fake encoder and a fake decoder
// (MakeEncoder, MakeDecoder), which a test hands to an engine in place of the
// library's, and which record into one FakeFaldeno and do what it is
// scripted to do. FakeFaldeno is also an IRtFaldeno that records the same way.
namespace vantrel::testing {

// `encoder` 1 for the encoder's Init, 0 for the decoder's (whose quality and
// frame rate are 0: a decoder is set up without them).
struct FaldenoInitCall {
    int encoder, bitsPerPixel, quality, frameRate, width, height;
    bool operator==(const FaldenoInitCall&) const = default;
};

class FakeFaldeno final : public IRtFaldeno {
public:
    FakeFaldeno() = default;
    // Back to the defaults below; records cleared.
    void Reset();
    // A release function for the engine's collaborators: counts releaseCalls.
    std::function<void()> Releaser() {
        return [this] { ++releaseCalls; };
    }
    // A fake encoder / decoder recording into this object (which must outlive
    // it); its destruction counts releaseCalls. The encoder's Init is recorded
    // as Init(1, ...), its Encode as EncodeChanged and its ForceKeyFrame as
    // ForceIFrame; the decoder's Init as Init(0, bits, 0, 0, width, height).
    std::unique_ptr<IVideoEncoder> MakeEncoder();
    std::unique_ptr<IVideoDecoder> MakeDecoder();

    // --- Script (set before the engine calls in; not changed during calls) ---
    int initResult = 0;
    // Default Encode: 0, `encodeLength` bytes (byte i = i & 0xFF), key when it is
    // the first Encode or a ForceIFrame came since the last one.
    int encodeLength = 100;
    int encodeResult = 0;
    // Replaces the default Encode when set.
    std::function<int(unsigned char** out, int* len, int* key, const unsigned char* picture)>
        encodeHook;
    // The fake encoder's MayCodeUnchanged answer (may change during calls).
    std::atomic<bool> mayCodeUnchanged{true};
    // Default Decode: 0, the last decoder Init's picture size, every byte 0x5A.
    // Replaces the default Decode when set.
    std::function<int(unsigned char** out, int* len, const unsigned char* data, int length,
                      int isKey)>
        decodeHook;

    // --- Record ---
    std::atomic<int> releaseCalls{0};  // through Releaser() or a fake's destruction
    std::atomic<int> encodeCalls{0};
    std::atomic<int> decodeCalls{0};
    std::atomic<int> forceIFrameCalls{0};
    // The fake encoder's SetQpRaise: calls and the last steps.
    std::atomic<int> qpRaiseCalls{0};
    std::atomic<int> lastDeltaRaise{0};
    std::atomic<int> lastKeyRaise{0};
    std::atomic<int> lastRefineRaise{0};
    // EncodeChanged calls and fake encoder Encodes (also counted in
    // encodeCalls, and answered as Encode).
    std::atomic<int> encodeChangedCalls{0};
    std::atomic<int> mayCodeUnchangedCalls{0};
    // The rectangles of every EncodeChanged; nullopt where they were null.
    std::vector<std::optional<std::vector<RecorderRect>>> ChangedRects() const;
    std::vector<FaldenoInitCall> InitCalls() const;
    // Every frame handed to Decode, with its isKey.
    std::vector<std::pair<std::vector<unsigned char>, int>> DecodedInputs() const;

    int Init(int encoder, int bitsPerPixel, int quality, int frameRate, int width,
             int height) override;
    int Encode(unsigned char** outData, int* outLength, int* outIsKey, const unsigned char* picture,
               std::uint32_t value, int reserved) override;
    int Decode(unsigned char** outPicture, int* outLength, int* outExtra, const unsigned char* data,
               int length, int isKey) override;
    int ForceIFrame() override;
    int EncodeChanged(unsigned char** outData, int* outLength, int* outIsKey,
                      const unsigned char* picture, const RecorderRect* changed,
                      std::uint32_t changedCount) override;

private:
    mutable std::mutex m_mutex;
    std::vector<FaldenoInitCall> m_inits;                               // Guarded by m_mutex.
    std::vector<std::pair<std::vector<unsigned char>, int>> m_decoded;  // Guarded by m_mutex.
    std::vector<std::optional<std::vector<RecorderRect>>> m_changed;    // Guarded by m_mutex.
    std::vector<unsigned char> m_encoded;  // owned output of Encode (capture thread only)
    std::vector<unsigned char> m_picture;  // owned output of Decode (render thread only)
    std::atomic<bool> m_keyPending{true};
};

}  // namespace vantrel::testing
