#pragma once
#include <string>
#include <string_view>

// The line a vantrel-send with TLS prints and a viewer pastes:
//   vantrel://HOST:PORT?token=TOKEN&fp=sha256:FINGERPRINT
// TOKEN is the access token, FINGERPRINT the SHA-256 of the sender's
// certificate in hex. The line holds a secret: the tools never take it, nor
// the token, from the command line, where other users see it (ps).
namespace vantrel::tools {

// An access token: 16 to 256 characters that need no escaping in the line
// (letters, digits, '-', '.', '_', '~').
constexpr std::size_t kMinTokenSize = 16;
constexpr std::size_t kMaxTokenSize = 256;
// The environment variables the tools read the token and the line from.
constexpr const char* kTokenVariable = "VANTREL_TOKEN";
constexpr const char* kJoinVariable = "VANTREL_JOIN";

struct ShareLine {
    std::string host;
    int port = 0;
    std::string token;
    std::string fingerprint;  // 64 lower-case hex digits
};

std::string FormatShareLine(const ShareLine& line);
// Accepts the fingerprint in either case and with or without ':' between the
// bytes, and blanks around the line. false with `error` saying what is wrong
// (never quoting the token).
bool ParseShareLine(std::string_view text, ShareLine& out, std::string& error);
// false with `error` when `token` is not a usable access token.
bool CheckToken(std::string_view token, std::string& error);
// The first line of a file, without its line end and blanks around it.
bool ReadFirstLine(const std::string& path, std::string& out, std::string& error);

}  // namespace vantrel::tools
