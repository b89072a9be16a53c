#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "browse/IVideoEngineBrowse.h"
#include "share/IVideoEngineShare.h"
#include "tools/common/picture.h"
#include "tools/common/recording.h"

// The tools' sinks for the two engines, as a client would write them.
namespace vantrel::tools {

// The sharing engine's data sink: counts the bytes, records each message when
// a recorder is given, then hands it to `forward` (the transport). The engine
// calls it on the capture thread and, for a key-frame request, on the caller's
// thread at the same time, so `forward` must be thread-safe; `data` is valid
// only during the call. The recorder and whatever `forward` uses must outlive
// the share.
class ShareSink final : public IVideoShareDataSink {
public:
    using Forward = std::function<void(int channelType, const char* data, std::uint32_t length)>;
    ShareSink(IMessageRecorder* recorder, Forward forward)
        : m_pRecorder(recorder), m_fnForward(std::move(forward)) {}

    int OnShareInfo(int channelType, std::uint32_t length, const char* data) override;
    int OnShareData(int channelType, std::uint32_t length, const char* data) override;
    // Any thread: bytes handed out so far.
    std::uint64_t Bytes() const;
    // Any thread: NowUs() when the newest message was handed out; 0 before the
    // first.
    std::uint64_t LastMessageUs() const;
    // Any thread: NowUs() when the newest piece of an encoded frame was handed
    // out (a screen-info message, which a key-frame request also brings, does
    // not count); 0 before the first.
    std::uint64_t LastFrameUs() const;
    // Any thread: the most bytes handed out within any 1 s (by NowUs()).
    std::uint64_t WorstSecondBytes() const;

private:
    void Handle(int channelType, std::uint32_t length, const char* data);

    IMessageRecorder* const m_pRecorder;  // null: no recording
    const Forward m_fnForward;
    mutable std::mutex m_csState;
    std::uint64_t m_nBytes = 0;          // Guarded by m_csState.
    std::uint64_t m_nLastMessageUs = 0;  // Guarded by m_csState.
    std::uint64_t m_nLastFrameUs = 0;    // Guarded by m_csState.
    // The messages of the last second, (NowUs(), bytes), their sum and the
    // most it has been. Guarded by m_csState.
    std::deque<std::pair<std::uint64_t, std::uint32_t>> m_Second;
    std::uint64_t m_nSecondBytes = 0;
    std::uint64_t m_nWorstSecondBytes = 0;
};

struct DecodedPicture {
    Picture picture;
    std::uint64_t readyUs = 0;  // NowUs() when the engine announced it
};

// The viewing engine's render sink: copies each new picture out with GetFrame
// (allowed from inside OnPictureReady, which the render thread calls with the
// engine's picture lock held) and keeps the newest `keep` pictures for the
// caller's thread; older ones are dropped when that thread falls behind.
// Picture buffers are reused: dropped pictures, and the one a Take replaces,
// are kept as spares, so a steady stream allocates nothing per picture (a
// 1080p picture is 6 MB, and one allocation of that size per picture left the
// process's resident size switching by that much with the allocator's state).
// `engine` must outlive the sink's use by it.
class PictureSink final : public IVideoBrowseRenderSink {
public:
    PictureSink(IVideoEngineBrowse* engine, std::size_t keep) : m_pEngine(engine), m_nKeep(keep) {}

    int OnPictureFormat(const VERect* rect, int bitsPerPixel, int flag) override;
    int OnPictureReady(const VERect* rect) override;

    // Any thread: moves the oldest kept picture to `out`, and keeps the picture
    // `out` held as a spare; false (and `out` untouched) when there is none.
    bool Take(DecodedPicture& out);
    // Any thread: picture buffers made because no spare was at hand.
    std::uint64_t BuffersMade() const;
    // Any thread: pictures the engine announced, including any that could not
    // be copied.
    std::uint64_t Ready() const;

private:
    // Keeps `picture`'s buffer for a later picture, if there is room. Called
    // with m_csState held.
    void Spare(Picture&& picture);

    IVideoEngineBrowse* const m_pEngine;
    const std::size_t m_nKeep;
    mutable std::mutex m_csState;
    int m_nWidth = 0, m_nHeight = 0, m_nBits = 24;  // Guarded by m_csState.
    std::uint64_t m_nReady = 0;                     // Guarded by m_csState.
    std::uint64_t m_nBuffersMade = 0;               // Guarded by m_csState.
    std::deque<DecodedPicture> m_Pictures;          // oldest first; Guarded by m_csState.
    std::vector<Picture> m_Spares;                  // at most m_nKeep + 1; Guarded by m_csState.
};

}  // namespace vantrel::tools
