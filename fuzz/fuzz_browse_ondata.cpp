// Fuzz target for the viewing engine's entry point. The input is a sequence of
// messages, each handed to OnData with its channel type, on an engine with the
// fake codec and no render thread. Besides the sanitizers it checks what the
// engine queued: every frame 1 to 1048576 bytes with a well-formed side record.
//
// Input layout: byte 0 picks the codec's behaviour (bit 0: no codec object,
// bit 1: decoder Init refuses). Then records of
//   [flags(1)] [length(2, little-endian)] [length bytes of message]
// flags bits 0-1 choose the channel type (2, 13, 14, or the next byte as is);
// with bit 7 set, the byte after them repeats the message that many times, so
// that short inputs can build frames past the reassembly buffer (a screen-info
// message is never repeated).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "browse/video_browse_internal.h"
#include "testsupport/engine_parts.h"
#include "testsupport/fake_faldeno.h"
#include "util/h/RtLog.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void DropLine(void*, int, const char*) {}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : m_pData(data), m_nSize(size) {}
    bool Byte(std::uint8_t& out) {
        if (m_nPos >= m_nSize) return false;
        out = m_pData[m_nPos++];
        return true;
    }
    std::size_t Take(std::size_t wanted, const std::uint8_t*& out) {
        const std::size_t n = wanted < m_nSize - m_nPos ? wanted : m_nSize - m_nPos;
        out = m_pData + m_nPos;
        m_nPos += n;
        return n;
    }

private:
    const std::uint8_t* m_pData;
    std::size_t m_nSize;
    std::size_t m_nPos = 0;
};

}  // namespace

// A peer may announce a picture of up to 2 GB. Under the address sanitizer
// every such allocation maps and clears gigabytes of shadow, which made single
// inputs run for minutes; capping allocations at 256 MB keeps the fuzzer fast
// and drives the engine through its failed picture allocations instead. Read
// by the statically linked runtime of the fuzzer build; unused elsewhere.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CRtLog::Instance()->SetSink(&DropLine, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Reader in(bytes, size);
    std::uint8_t mode = 0;
    if (!in.Byte(mode)) return 0;

    vantrel::testing::FakeFaldeno codec;
    codec.initResult = (mode & 2) != 0 ? 1 : 0;
    const auto engine = std::make_unique<CVideoBrowse>(
        vantrel::testing::FakeBrowseParts((mode & 1) != 0 ? nullptr : &codec));

    std::uint8_t flags = 0;
    while (in.Byte(flags)) {
        static constexpr int kChannels[] = {2, 13, 14};
        int channelType = 0;
        std::uint8_t b = 0;
        if ((flags & 3) == 3) {
            if (!in.Byte(b)) break;
            channelType = static_cast<std::int8_t>(b);
        } else {
            channelType = kChannels[flags & 3];
        }
        int repeat = 1;
        if ((flags & 0x80) != 0) {
            if (!in.Byte(b)) break;
            repeat = b;
        }
        std::uint8_t lo = 0, hi = 0;
        if (!in.Byte(lo) || !in.Byte(hi)) break;
        const std::uint8_t* message = nullptr;
        const std::size_t length = in.Take(static_cast<std::size_t>(lo | hi << 8), message);
        // A fresh heap copy of exactly the message, so that a read past its end
        // is caught.
        const std::vector<char> copy(message, message + length);
        // Repeats build long frames; a repeated screen-info message adds nothing
        // but another picture allocation of up to 2 GB.
        if (length >= 4 && message[0] == 114 && message[1] == 0 && message[2] == 0 &&
            message[3] == 0)
            repeat = 1;
        for (int i = 0; i < repeat; ++i)
            engine->OnData(copy.empty() ? nullptr : copy.data(),
                           static_cast<std::uint32_t>(copy.size()), channelType);
    }

    char picture[64];
    unsigned int pictureSize = 0;
    engine->GetFrame(picture, sizeof(picture), &pictureSize);
    Check(pictureSize < 0x80000000u);
    const int canBlt = engine->CanBlt();
    Check(canBlt == 0);  // nothing decodes without a render thread

    IVideoFrameQueue* queue = engine->FrameQueue();
    std::vector<char> frame(kBrowseFrameBufferSize + 1);
    while (queue->GetCount() > 0) {
        int frameLength = 0, extraLength = 0;
        FrameExtra extra{0xffffffffu, -1};
        Check(queue->Pop(frame.data(), static_cast<int>(frame.size()), &frameLength, &extra,
                         static_cast<int>(sizeof(extra)), &extraLength) == 1);
        Check(frameLength >= 1 && frameLength <= static_cast<int>(kBrowseFrameBufferSize));
        Check(extraLength == 8 && (extra.isKeyFrame == 0 || extra.isKeyFrame == 1));
    }
    return 0;
}
