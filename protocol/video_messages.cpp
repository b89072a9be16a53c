/*
 * Turns screen-info records and encoded frames into wire messages and reads them back, through a
 * byte stream laid over a message block. Builders write into a fresh block and use its bytes only
 * if the stream is still good afterwards. Parsers lay a view over the caller's bytes, read into
 * locals and copy those out after the same check. ParseFragment builds on ParseFragmentHeader and
 * adds the payload bounds check. Nothing is kept between calls, so joining fragments is the
 * receiver's job.
 */
#include "protocol/video_messages.h"

#include <algorithm>

#include "protocol/RtByteStream.h"
#include "util/h/RtMessageBlock.h"

namespace vantrel::protocol {

namespace {

// Null data is refused before any block is made: the block would otherwise
// treat it as zeros of the given length.
bool CanParse(const char* data) {
    return data != nullptr;
}

// A read view over received bytes; they stay the caller's.
CRtMessageBlock MakeView(const char* data, std::uint32_t length) {
    // The last argument marks the bytes as already written, hence readable; the building blocks
    // pass 0 there and start empty.
    return CRtMessageBlock(length, data, CRtMessageBlock::DONT_DELETE, length);
}

}  // namespace

bool BuildScreenInfo(const ScreenInfo& info, CRtString& out) {
    // A text the stream will refuse anyway needs no room of its own.
    const std::uint32_t textRoom =
        static_cast<std::uint32_t>(std::min<std::size_t>(info.text.size(), 0x7fff));
    // The fixed part takes 26 bytes, so 100 covers it: an 11-byte text asks for 111 and fills 37.
    CRtMessageBlock block(textRoom + 100, nullptr, 0, 0);
    CRtByteStreamT stream(&block);
    stream << kScreenInfoMessage << info.marker << info.bitsPerPixel << info.width << info.height
           << info.quality << info.text;
    if (!stream.IsGood()) return false;
    // The pointer is the top block's but the length is the whole chain's; they agree because the
    // message fits in one block.
    out.assign(block.GetTopLevelReadPtr(), block.GetChainedLength());
    return true;
}

bool ReadKind(const char* data, std::uint32_t length, std::uint32_t& kind) {
    if (!CanParse(data)) return false;
    CRtMessageBlock block = MakeView(data, length);
    CRtByteStreamT stream(&block);
    std::uint32_t value = 0;
    stream >> value;
    if (!stream.IsGood()) return false;
    kind = value;
    return true;
}

bool ParseScreenInfo(const char* data, std::uint32_t length, ScreenInfo& out) {
    if (!CanParse(data)) return false;
    CRtMessageBlock block = MakeView(data, length);
    CRtByteStreamT stream(&block);
    std::uint32_t kind = 0;
    ScreenInfo info;
    // The kind is only stepped over, not compared with kScreenInfoMessage: callers choose the
    // parser by ReadKind first.
    stream >> kind >> info.marker >> info.bitsPerPixel >> info.width >> info.height >>
        info.quality >> info.text;
    if (!stream.IsGood()) return false;
    out = std::move(info);
    return true;
}

bool ParseFragmentHeader(const char* data, std::uint32_t length, FragmentHeader& out,
                         std::uint32_t& payloadOffset) {
    if (!CanParse(data)) return false;
    CRtMessageBlock block = MakeView(data, length);
    CRtByteStreamT stream(&block);
    std::uint32_t kind = 0;
    FragmentHeader header;
    stream >> kind >> header.frameNumber;
    stream.ReadByte(header.count).ReadByte(header.index);
    stream >> header.payloadLength;
    if (!stream.IsGood()) return false;
    out = header;
    // What the reads left over is the payload and whatever follows it: of 4110 bytes 4096 remain,
    // giving 14.
    payloadOffset = length - block.GetChainedLength();
    return true;
}

FragmentParse ParseFragment(const char* data, std::uint32_t length, Fragment& out) {
    FragmentHeader header;
    std::uint32_t offset = 0;
    if (!ParseFragmentHeader(data, length, header, offset)) return FragmentParse::kMalformed;
    // The offset is at most the length here, so the subtraction cannot wrap, whereas offset +
    // payloadLength could for a claim near 2^32. Surplus bytes are accepted.
    if (header.payloadLength > length - offset) return FragmentParse::kPayloadPastEnd;
    out.header = header;
    // Not a copy: it is valid only as long as the caller's bytes.
    out.payload = data + offset;
    return FragmentParse::kOk;
}

std::uint32_t CutFrame(std::uint32_t frameNumber, bool keyFrame, const unsigned char* frame,
                       std::uint32_t length, IFragmentSink& sink) {
    // A frame longer than 255 fragments cannot be described by the one-byte
    // count; it is dropped whole rather than sent with a wrapped count.
    if (frame == nullptr || length == 0 || length > kMaxFrameLength) return 0;
    // Rounds up: 9000 + 4095 = 13095, divided by 4096 gives 3. The length limit keeps this at 255
    // or less.
    const std::uint32_t count = (length + kMaxFragmentPayload - 1) / kMaxFragmentPayload;
    const int channelType = FrameChannel(keyFrame);
    std::uint32_t sent = 0;
    for (std::uint32_t index = 0; index < count; ++index) {
        const std::uint32_t offset = index * kMaxFragmentPayload;
        const std::uint32_t payload = std::min(kMaxFragmentPayload, length - offset);
        CRtMessageBlock block(100, nullptr, 0, 0);
        CRtByteStreamT stream(&block);
        stream << kFrameFragmentMessage << frameNumber;
        stream.WriteByte(static_cast<std::uint8_t>(count))
            .WriteByte(static_cast<std::uint8_t>(index));
        stream << payload;
        // The index still advances, so a skipped fragment leaves a gap and the result falls below
        // the count sent in the others.
        if (!stream.IsGood()) continue;
        CRtString message = block.FlattenChained();
        message.append(reinterpret_cast<const char*>(frame) + offset, payload);
        sink.OnFragment(channelType, message.data(), static_cast<std::uint32_t>(message.size()));
        ++sent;
    }
    return sent;
}

}  // namespace vantrel::protocol
