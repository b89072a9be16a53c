#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Reading the engine's two messages (screen info, kind 114; frame fragment,
// kind 113; layouts in protocol/video_messages.h) from untrusted bytes, with
// a line saying what is wrong with a malformed one. Fragments are put back
// together by the library's protocol/fragment_assembler.h.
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

}  // namespace vantrel::tools
