#pragma once
#include <cstdint>

#include "util/h/RtString.h"
#include "util/h/vantrel_export.h"

// The two messages that travel from the sharing engine to the viewing engines,
// with the channel type that travels beside each. All integers little-endian.
//
// Screen info (kind 114), 26 + n bytes:
//   0 kind(4) 4 marker(4)=1 8 bitsPerPixel(4) 12 width(4) 16 height(4)
//   20 quality(4) 24 text length n(2) 26 text(n)
// Frame fragment (kind 113), 14 + payload bytes:
//   0 kind(4) 4 frameNumber(4) 8 count(1) 9 index(1) 10 payloadLength(4) 14 payload
namespace vantrel::protocol {

constexpr std::uint32_t kFrameFragmentMessage = 113;
constexpr std::uint32_t kScreenInfoMessage = 114;

constexpr int kChannelScreenInfo = 2;
constexpr int kChannelKeyFrame = 13;
constexpr int kChannelDeltaFrame = 14;

// The channel a fragment of a key frame or of any other frame travels on, and back.
constexpr int FrameChannel(bool keyFrame) {
    return keyFrame ? kChannelKeyFrame : kChannelDeltaFrame;
}
constexpr bool IsKeyFrameChannel(int channelType) {
    return channelType == kChannelKeyFrame;
}

constexpr std::uint32_t kFragmentHeaderSize = 14;
constexpr std::uint32_t kScreenInfoSize = 26;  // with an empty text
constexpr std::uint32_t kMaxFragmentPayload = 4096;
constexpr std::uint32_t kMaxFragments = 255;
constexpr std::uint32_t kMaxFrameLength = kMaxFragments * kMaxFragmentPayload;  // 1044480

struct ScreenInfo {
    std::uint32_t marker = 1;
    std::uint32_t bitsPerPixel = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t quality = 0;
    CRtString text;  // the sharing side sends it empty; the viewer drops it
};

struct FragmentHeader {
    std::uint32_t frameNumber = 0;
    std::uint8_t count = 0;
    std::uint8_t index = 0;
    std::uint32_t payloadLength = 0;
};

// Builds a screen-info message into `out`. false (out untouched) when the
// stream failed, e.g. a text of 32767 bytes or more.
VANTREL_API bool BuildScreenInfo(const ScreenInfo& info, CRtString& out);

// Reads the 32-bit kind at the start of a received message; false when it is
// shorter than 4 bytes.
VANTREL_API bool ReadKind(const char* data, std::uint32_t length, std::uint32_t& kind);

// The parsers read received bytes from a remote peer: they never look past
// `length`, refuse null data, and leave their outputs untouched when they
// return false. Failures leave only the byte stream's level-0 log lines.

// Parses a received screen-info message; false (drop it) when it is shorter
// than its layout or its text length is refused. Bytes after the text are not
// looked at.
VANTREL_API bool ParseScreenInfo(const char* data, std::uint32_t length, ScreenInfo& out);

// Parses a received fragment's header; false (drop it) when the message is
// shorter than 14 bytes. `payloadOffset` receives where the payload starts
// (14). The payload length is the sender's word and is not checked here:
// ParseFragment checks it.
VANTREL_API bool ParseFragmentHeader(const char* data, std::uint32_t length, FragmentHeader& out,
                                     std::uint32_t& payloadOffset);

// A received fragment whose payload lies inside its message: `payload` points
// at header.payloadLength bytes of the parsed message.
struct Fragment {
    FragmentHeader header;
    const char* payload = nullptr;
};
enum class FragmentParse {
    kOk,
    kMalformed,       // shorter than 14 bytes, or null
    kPayloadPastEnd,  // the header claims more payload than the message holds
};
// Parses a received fragment and checks its payload length against the bytes
// after the header; `out` is written only on kOk.
VANTREL_API FragmentParse ParseFragment(const char* data, std::uint32_t length, Fragment& out);

// Receives each built fragment message; `data` is valid only during the call.
class IFragmentSink {
public:
    virtual void OnFragment(int channelType, const char* data, std::uint32_t length) = 0;

protected:
    ~IFragmentSink() = default;
};

// Cuts an encoded frame of 1..kMaxFrameLength bytes into fragment messages of
// at most 4096 payload bytes and hands them, in index order, to `sink` with
// channel type 13 (key frame) or 14, on the calling thread. A fragment whose
// header could not be written is skipped; the others are still sent. Returns
// the number of fragments handed to `sink`; 0 (nothing sent) when `frame` is
// null or length is 0 or above kMaxFrameLength.
VANTREL_API std::uint32_t CutFrame(std::uint32_t frameNumber, bool keyFrame,
                                   const unsigned char* frame, std::uint32_t length,
                                   IFragmentSink& sink);

}  // namespace vantrel::protocol
