#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Reading the engine's two messages (screen info, kind 114; frame fragment,
// kind 113; layouts in protocol/video_messages.h) from untrusted bytes, and
// putting fragments back together into encoded frames.
namespace vantrel::tools {

struct ParsedMessage {
    enum class Kind { kScreenInfo, kFragment, kOther, kMalformed };
    Kind kind = Kind::kMalformed;
    std::uint32_t rawKind = 0;
    // Screen info.
    std::uint32_t width = 0, height = 0, bitsPerPixel = 0, quality = 0;
    // Fragment.
    std::uint32_t frameNumber = 0;
    std::uint8_t count = 0, index = 0;
    std::uint32_t payloadLength = 0;
    std::string_view payload;  // points into the parsed bytes
    std::string problem;       // why kMalformed
};

// Never reads outside [data, data + length). A fragment whose payload length
// exceeds the bytes after its header is kMalformed.
ParsedMessage ParseMessage(const char* data, std::uint32_t length);

// Puts fragments together as a careful receiver would: a frame is whole when
// fragments 0 .. count-1 of one frame number arrived in order, each with the
// same count. Anything else (a gap in frame numbers, a missing, repeated or
// out-of-order fragment) is reported as a loss, and the broken frame is
// dropped. Not thread-safe.
class FrameAssembler {
public:
    // A viewer holds no longer frame; longer ones count as broken.
    static constexpr std::size_t kMaxAssembledFrame = 1048576;

    struct Frame {
        std::uint32_t frameNumber;
        bool keyFrame;
        std::string_view data;  // valid during the callback
    };
    using FrameCallback = std::function<void(const Frame&)>;
    using LossCallback = std::function<void(const std::string& what)>;

    FrameAssembler(FrameCallback onFrame, LossCallback onLoss)
        : m_fnOnFrame(std::move(onFrame)), m_fnOnLoss(std::move(onLoss)) {}

    // One fragment message with the channel type it travelled with.
    void OnFragment(const ParsedMessage& fragment, int channelType);
    // A screen-info message: the sharing side may have restarted its numbering.
    void OnScreenInfo();

    std::uint64_t FramesComplete() const { return m_nComplete; }
    std::uint64_t FramesBroken() const { return m_nBroken; }

private:
    void Loss(const std::string& what);

    FrameCallback m_fnOnFrame;
    LossCallback m_fnOnLoss;
    bool m_bInFrame = false;  // fragments of m_nFrameNumber collected so far
    std::uint32_t m_nFrameNumber = 0;
    std::uint32_t m_nNextIndex = 0;
    std::uint8_t m_nCount = 0;
    bool m_bKey = false;
    bool m_bHaveLast = false;  // m_nLastNumber is the last frame finished or dropped
    std::uint32_t m_nLastNumber = 0;
    std::string m_strData;
    std::uint64_t m_nComplete = 0;
    std::uint64_t m_nBroken = 0;
};

}  // namespace vantrel::tools
