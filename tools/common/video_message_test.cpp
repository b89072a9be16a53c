/*
 * Checks ParseMessage on messages built byte by byte with the little-endian helpers. Two
 * well-formed messages are compared field by field, then a table of edge cases is compared by kind
 * alone. Building the bytes here, not with the protocol library, means a change of layout there
 * shows up as a failure.
 */
#include "tools/common/video_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/byte_order.h"

namespace vantrel::tools {
namespace {

// The header is 4 + 4 + 1 + 1 + 4 = 14 bytes. The default for claimed stands for the payload's
// true size, so a test that wants a false length must pass some other value.
std::string Fragment(std::uint32_t frame, std::uint8_t count, std::uint8_t index,
                     const std::string& payload, std::uint32_t claimed = 0xFFFFFFFFu) {
    std::string m;
    AppendLe32(m, 113);
    AppendLe32(m, frame);
    m.push_back(static_cast<char>(count));
    m.push_back(static_cast<char>(index));
    AppendLe32(m, claimed == 0xFFFFFFFFu ? static_cast<std::uint32_t>(payload.size()) : claimed);
    return m + payload;
}

// Six 32-bit fields and a 16-bit text length make 26 bytes. The text itself is not added, so a
// caller can append fewer bytes than textLength promises.
std::string ScreenInfo(std::uint32_t w, std::uint32_t h, std::uint16_t textLength = 0) {
    std::string m;
    for (std::uint32_t v : {114u, 1u, 24u, w, h, 30u}) AppendLe32(m, v);
    AppendLe16(m, textLength);
    return m;
}

ParsedMessage Parse(const std::string& m) {
    return ParseMessage(m.data(), static_cast<std::uint32_t>(m.size()));
}

TEST(VideoMessage, ParsesBothKindsAndRefusesShortOrLyingMessages) {
    const ParsedMessage info = Parse(ScreenInfo(1024, 768));
    ASSERT_EQ(info.kind, ParsedMessage::Kind::kScreenInfo);
    EXPECT_EQ(info.width, 1024u);
    EXPECT_EQ(info.height, 768u);
    EXPECT_EQ(info.bitsPerPixel, 24u);
    EXPECT_EQ(info.quality, 30u);

    const std::string fragment = Fragment(7, 3, 1, "abc");
    const ParsedMessage f = Parse(fragment);
    ASSERT_EQ(f.kind, ParsedMessage::Kind::kFragment);
    EXPECT_EQ(f.frameNumber, 7u);
    EXPECT_EQ(f.count, 3);
    EXPECT_EQ(f.index, 1);
    EXPECT_EQ(f.payload, "abc");

    struct Case {
        const char* name;
        std::string bytes;
        ParsedMessage::Kind kind;
    };
    // Several cases sit right at a limit: 25 bytes is one short of the screen info layout, 13 is
    // one short of the fragment header, and a claimed payload of 3 is one more than the 2 bytes
    // present.
    const std::vector<Case> cases = {
        {"empty", "", ParsedMessage::Kind::kMalformed},
        {"3 bytes", "\x71\x00\x00", ParsedMessage::Kind::kMalformed},
        {"screen info of 25 bytes", ScreenInfo(8, 8).substr(0, 25),
         ParsedMessage::Kind::kMalformed},
        {"screen info text past the end", ScreenInfo(8, 8, 5) + "abc",
         ParsedMessage::Kind::kMalformed},
        {"screen info with text", ScreenInfo(8, 8, 3) + "abc", ParsedMessage::Kind::kScreenInfo},
        {"fragment of 13 bytes", Fragment(1, 1, 0, "").substr(0, 13),
         ParsedMessage::Kind::kMalformed},
        {"payload length beyond the message", Fragment(1, 1, 0, "ab", 3),
         ParsedMessage::Kind::kMalformed},
        {"huge payload length", Fragment(1, 1, 0, "ab", 0xFFFFFFF0u),
         ParsedMessage::Kind::kMalformed},
        {"kind 115", std::string("\x73\x00\x00\x00", 4), ParsedMessage::Kind::kOther},
    };
    for (const auto& c : cases) EXPECT_EQ(Parse(c.bytes).kind, c.kind) << c.name;
}

}  // namespace
}  // namespace vantrel::tools
