// Fuzz target for the parsers of received video messages. Besides the
// sanitizers it checks each parser against the byte layout it implements, and
// that a parsed screen-info message builds back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/video_messages.h"
#include "util/h/RtLog.h"

namespace {

using namespace vantrel::protocol;

void Check(bool condition) {
    if (!condition) std::abort();
}

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void DropLine(void*, int, const char*) {}

class ReassemblingSink final : public IFragmentSink {
public:
    void OnFragment(int channelType, const char* data, std::uint32_t length) override {
        Check(channelType == kChannelKeyFrame);
        FragmentHeader header;
        std::uint32_t offset = 0;
        Check(ParseFragmentHeader(data, length, header, offset));
        Check(offset == kFragmentHeaderSize && header.payloadLength == length - offset);
        Check(header.index == fragments++);
        frame.append(data + offset, header.payloadLength);
    }
    std::uint32_t fragments = 0;
    std::string frame;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The stream logs every failure; keep the fuzzer fast and quiet.
    CRtLog::Instance()->SetSink(&DropLine, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size > 0xffffffffu) return 0;
    const auto* data = reinterpret_cast<const char*>(bytes);
    const auto length = static_cast<std::uint32_t>(size);

    std::uint32_t kind = 0;
    const bool hasKind = ReadKind(data, length, kind);
    Check(hasKind == (bytes != nullptr && length >= 4));
    if (hasKind) Check(kind == Le32(bytes));

    FragmentHeader header;
    std::uint32_t offset = 0;
    const bool hasHeader = ParseFragmentHeader(data, length, header, offset);
    Check(hasHeader == (bytes != nullptr && length >= kFragmentHeaderSize));
    if (hasHeader) {
        Check(offset == kFragmentHeaderSize);
        Check(header.frameNumber == Le32(bytes + 4) && header.count == bytes[8] &&
              header.index == bytes[9] && header.payloadLength == Le32(bytes + 10));
    }

    ScreenInfo info;
    const bool hasInfo = ParseScreenInfo(data, length, info);
    const std::uint32_t textLength = length >= 26 ? (bytes[24] | bytes[25] << 8) : 0;
    Check(hasInfo ==
          (bytes != nullptr && length >= 26 && textLength < 0x7fff && 26 + textLength <= length));
    if (hasInfo) {
        CRtString rebuilt;
        Check(BuildScreenInfo(info, rebuilt));
        // The kind is not kept: compare from the marker on.
        Check(rebuilt.size() == 26 + textLength &&
              rebuilt.compare(4, std::string::npos, data + 4, 22 + textLength) == 0);
    }

    // The sending side over the same bytes: cutting and reassembling is lossless.
    if (length > 0 && length <= kMaxFrameLength) {
        ReassemblingSink sink;
        const std::uint32_t count = CutFrame(kind, true, bytes, length, sink);
        Check(count == sink.fragments && count == (length + 4095) / 4096);
        Check(sink.frame.size() == length && sink.frame.compare(0, length, data, length) == 0);
    }
    return 0;
}
