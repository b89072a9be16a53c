/*
 * Checks the share line in both directions: a line written from known fields must read back as
 * those fields, and broken lines must fail with a message that fits the fault. Both tests build
 * their lines from the same token and fingerprint constants. They work on text alone, without
 * files or sockets.
 */
#include "tools/common/share_line.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace vantrel::tools {
namespace {

const std::string kFp = "46ab60a195bbe8ee3e8829dba14cacd3cf63494465b3af7a8eeac49075d064d9";
// 32 characters, within the 16 to 256 that CheckToken allows.
const std::string kToken = "1512b32f505752f7ccb9087f36caf4b3";

TEST(ShareLine, WrittenLineReadsBackAndTheFingerprintIsTakenInAnyCommonForm) {
    const ShareLine line{"10.0.0.7", 7878, kToken, kFp};
    const std::string text = FormatShareLine(line);
    EXPECT_EQ(text, "vantrel://10.0.0.7:7878?token=" + kToken + "&fp=sha256:" + kFp);
    std::string colons;
    // Builds the upper-case form "46:AB:60:..."; testing `i` keeps a colon from coming first.
    for (std::size_t i = 0; i < kFp.size(); i += 2)
        colons += (i ? ":" : "") + std::string(1, static_cast<char>(std::toupper(kFp[i]))) +
                  static_cast<char>(std::toupper(kFp[i + 1]));
    // The line as written, with blanks and a line end around it, and with its two parts swapped.
    for (const std::string& pasted :
         {text, "  " + text + "\r\n",
          "vantrel://10.0.0.7:7878?fp=sha256:" + colons + "&token=" + kToken}) {
        ShareLine back;
        std::string error;
        ASSERT_TRUE(ParseShareLine(pasted, back, error)) << pasted << ": " << error;
        EXPECT_EQ(back.host, "10.0.0.7");
        EXPECT_EQ(back.port, 7878);
        EXPECT_EQ(back.token, kToken);
        EXPECT_EQ(back.fingerprint, kFp);
    }
}

TEST(ShareLine, BadLinesSayWhatIsWrongWithoutQuotingTheToken) {
    struct Case {
        std::string text;
        const char* says;
    };
    const std::string tail = "?token=" + kToken + "&fp=sha256:" + kFp;
    // substr(2) leaves 62 digits and fails on the count, while substr(1) + "g" keeps 64
    // characters, so only the digit check can refuse it.
    const std::vector<Case> cases = {
        {"127.0.0.1:7878", "does not start with vantrel://"},
        {"https://h:1" + tail, "does not start with vantrel://"},
        {"vantrel://h:1", "no token and fingerprint"},
        {"vantrel://h" + tail, "address is not HOST:PORT"},
        {"vantrel://h:0" + tail, "address is not HOST:PORT"},
        {"vantrel://h:1?token=" + kToken, "has no fingerprint"},
        {"vantrel://h:1?fp=sha256:" + kFp, "has no token"},
        {"vantrel://h:1?token=" + kToken + "&fp=sha1:" + kFp, "not sha256: and 64 hex"},
        {"vantrel://h:1?token=" + kToken + "&fp=sha256:" + kFp.substr(2), "not sha256: and 64 hex"},
        {"vantrel://h:1?token=" + kToken + "&fp=sha256:" + kFp.substr(1) + "g",
         "not sha256: and 64 hex"},
        {"vantrel://h:1" + tail + "&user=x", "unknown part 'user'"},
        {"vantrel://h:1?token=short&fp=sha256:" + kFp, "16 to 256 characters, not 5"},
        {"vantrel://h:1?token=" + kToken + "%20&fp=sha256:" + kFp, "only letters, digits"},
    };
    for (const auto& c : cases) {
        ShareLine line;
        std::string error;
        EXPECT_FALSE(ParseShareLine(c.text, line, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
        // This matters most where the token itself is at fault, as with "%20" after it.
        EXPECT_EQ(error.find(kToken), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace vantrel::tools
