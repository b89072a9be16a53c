/*
 * Implements a scripted codec whose encoder and decoder are thin adapters over one shared
 * FakeFaldeno. Each adapter forwards its calls to that object, which first records them and then
 * answers from a hook, a preset result or a default output. Records kept in vectors are guarded by
 * a mutex, while counters and the pending key-frame flag are atomics, so a test can read both
 * while engine threads are calling. Output buffers belong to the FakeFaldeno and are reused from
 * call to call.
 */
#include "testsupport/fake_faldeno.h"

#include "contracts/picture_format.h"

namespace vantrel::testing {
namespace {

class FakeVideoEncoder final : public IVideoEncoder {
public:
    explicit FakeVideoEncoder(FakeFaldeno& record) : m_Record(record) {}
    ~FakeVideoEncoder() override { ++m_Record.releaseCalls; }
    int Init(int bitsPerPixel, int quality, int frameRate, int width, int height) override {
        // The leading 1 marks an encoder entry in the shared list; Decode later relies on this
        // mark to skip it.
        return m_Record.Init(1, bitsPerPixel, quality, frameRate, width, height);
    }
    int Encode(unsigned char** outData, int* outLength, int* outIsKey, const unsigned char* picture,
               const RecorderRect* changed, std::uint32_t changedCount) override {
        return m_Record.EncodeChanged(outData, outLength, outIsKey, picture, changed, changedCount);
    }
    void ForceKeyFrame() override { m_Record.ForceIFrame(); }
    bool MayCodeUnchanged() override {
        ++m_Record.mayCodeUnchangedCalls;
        return m_Record.mayCodeUnchanged.load();
    }
    void SetQpRaise(int delta, int key, int refine) override {
        ++m_Record.qpRaiseCalls;
        m_Record.lastDeltaRaise.store(delta);
        m_Record.lastKeyRaise.store(key);
        m_Record.lastRefineRaise.store(refine);
    }

private:
    FakeFaldeno& m_Record;
};

class FakeVideoDecoder final : public IVideoDecoder {
public:
    explicit FakeVideoDecoder(FakeFaldeno& record) : m_Record(record) {}
    ~FakeVideoDecoder() override { ++m_Record.releaseCalls; }
    int Init(int bitsPerPixel, int width, int height) override {
        return m_Record.Init(0, bitsPerPixel, 0, 0, width, height);
    }
    int Decode(unsigned char** outPicture, int* outLength, const unsigned char* data, int length,
               int isKey) override {
        // This interface has no place for the extra output, so the value is dropped here.
        int extra = 0;
        return m_Record.Decode(outPicture, outLength, &extra, data, length, isKey);
    }

private:
    FakeFaldeno& m_Record;
};

}  // namespace

std::unique_ptr<IVideoEncoder> FakeFaldeno::MakeEncoder() {
    return std::make_unique<FakeVideoEncoder>(*this);
}

std::unique_ptr<IVideoDecoder> FakeFaldeno::MakeDecoder() {
    return std::make_unique<FakeVideoDecoder>(*this);
}

// Only the recorded lists are cleared under the lock; the hooks and plain script fields are
// written without it, so no engine may be calling in meanwhile. The output buffers are left alone.
void FakeFaldeno::Reset() {
    initResult = 0;
    encodeLength = 100;
    encodeResult = 0;
    encodeHook = nullptr;
    decodeHook = nullptr;
    releaseCalls = 0;
    encodeCalls = 0;
    decodeCalls = 0;
    forceIFrameCalls = 0;
    qpRaiseCalls = 0;
    lastDeltaRaise = 0;
    lastKeyRaise = 0;
    lastRefineRaise = 0;
    encodeChangedCalls = 0;
    mayCodeUnchanged = true;
    mayCodeUnchangedCalls = 0;
    // Makes the next default Encode report a key frame again, as on a fresh object.
    m_keyPending = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inits.clear();
    m_changed.clear();
    m_decoded.clear();
}

std::vector<FaldenoInitCall> FakeFaldeno::InitCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inits;
}

std::vector<std::pair<std::vector<unsigned char>, int>> FakeFaldeno::DecodedInputs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_decoded;
}

int FakeFaldeno::Init(int encoder, int bitsPerPixel, int quality, int frameRate, int width,
                      int height) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the scripted result is returned, so a refused Init shows up in InitCalls
    // too.
    m_inits.push_back({encoder, bitsPerPixel, quality, frameRate, width, height});
    return initResult;
}

int FakeFaldeno::Encode(unsigned char** outData, int* outLength, int* outIsKey,
                        const unsigned char* picture, std::uint32_t, int) {
    ++encodeCalls;
    // A hook takes over completely: encodeResult is not looked at and a pending key frame stays
    // pending. The same holds for a scripted failure below, which also leaves the outputs
    // unwritten.
    if (encodeHook) return encodeHook(outData, outLength, outIsKey, picture);
    if (encodeResult != 0) return encodeResult;
    // The caller gets a pointer into this buffer, good only until a later default Encode refills
    // it. Byte values wrap, so with a length of 300 byte 256 is 0 again.
    m_encoded.resize(static_cast<size_t>(encodeLength > 0 ? encodeLength : 0));
    for (size_t i = 0; i < m_encoded.size(); ++i)
        m_encoded[i] = static_cast<unsigned char>(i & 0xFF);
    *outData = m_encoded.data();
    *outLength = encodeLength;
    *outIsKey = m_keyPending.exchange(false) ? 1 : 0;
    return 0;
}

int FakeFaldeno::Decode(unsigned char** outPicture, int* outLength, int* outExtra,
                        const unsigned char* data, int length, int isKey) {
    ++decodeCalls;
    // Stays all zero when no decoder Init has been recorded.
    FaldenoInitCall last{};
    {
        // The lock is released before the hook runs, so a hook may call DecodedInputs or InitCalls
        // without deadlock, and it finds the current frame already listed.
        std::lock_guard<std::mutex> lock(m_mutex);
        // A negative length is recorded as an empty frame, while the hook still receives the
        // original value.
        m_decoded.emplace_back(std::vector<unsigned char>(data, data + (length > 0 ? length : 0)),
                               isKey);
        // The whole list is walked so that the latest decoder Init wins: after decoder Inits for
        // 640x480 and then 800x600, the picture is sized for 800x600.
        for (const auto& call : m_inits)
            if (call.encoder == 0) last = call;
    }
    if (outExtra) *outExtra = 0;
    if (decodeHook) return decodeHook(outPicture, outLength, data, length, isKey);
    const std::int32_t size = PictureSize(last.bitsPerPixel, last.width, last.height);
    // Refills the buffer on each default Decode, which undoes any change a caller made to the last
    // picture and may move it, so earlier pointers must not be kept.
    m_picture.assign(static_cast<size_t>(size > 0 ? size : 0), 0x5A);
    *outPicture = m_picture.data();
    *outLength = size > 0 ? size : 0;
    return 0;
}

std::vector<std::optional<std::vector<RecorderRect>>> FakeFaldeno::ChangedRects() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_changed;
}

int FakeFaldeno::EncodeChanged(unsigned char** outData, int* outLength, int* outIsKey,
                               const unsigned char* picture, const RecorderRect* changed,
                               std::uint32_t changedCount) {
    ++encodeChangedCalls;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Null and empty are kept apart: a null pointer becomes nullopt, whereas a non-null
        // pointer with a count of 0 becomes an empty list.
        if (changed == nullptr)
            m_changed.emplace_back(std::nullopt);
        else
            m_changed.emplace_back(std::vector<RecorderRect>(changed, changed + changedCount));
    }
    // Called outside the lock, so an encodeHook may read ChangedRects, whose last entry then
    // belongs to this very call.
    return Encode(outData, outLength, outIsKey, picture, 0, 0);
}

int FakeFaldeno::ForceIFrame() {
    ++forceIFrameCalls;
    // This is a flag, not a count: two requests before one default Encode give a single key frame,
    // and the Encode after that is an ordinary one.
    m_keyPending = true;
    return 0;
}

}  // namespace vantrel::testing
