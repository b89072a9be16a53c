/*
 * Turns a host, port, access token and certificate fingerprint into one line of text and back.
 * FormatShareLine joins the fields as they are; ParseShareLine trims the text, checks the scheme,
 * splits the address off at the first '?', walks the parts between '&' and checks the token last.
 * Parsing stops at the first fault and puts the reason in `error`. ReadFirstLine fetches a line
 * from a file or from standard input. No state is kept between calls.
 */
#include "tools/common/share_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/options.h"

namespace vantrel::tools {

namespace {
constexpr std::string_view kScheme = "vantrel://";
constexpr std::string_view kFingerprintPrefix = "sha256:";

// The set leaves out '&', '=', '?' and '%', so a token stands in the line unescaped and
// ParseShareLine has nothing to decode.
bool TokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// 64 hex digits, lower case, from `text` with optional ':' between bytes.
bool NormalFingerprint(std::string_view text, std::string& out) {
    out.clear();
    for (const char c : text) {
        if (c == ':') continue;
        if (c >= '0' && c <= '9')
            out += c;
        else if (c >= 'a' && c <= 'f')
            out += c;
        else if (c >= 'A' && c <= 'F')
            out += static_cast<char>(c - 'A' + 'a');
        else
            return false;
    }
    // Colons are skipped wherever they stand, so this count alone settles the length: 62 digits,
    // one byte short, give false. `out` then still holds what was read.
    return out.size() == 64;
}
}  // namespace

// Nothing is checked or escaped here: an '&' inside the token would split it when the line is read
// back.
std::string FormatShareLine(const ShareLine& line) {
    return std::string(kScheme) + line.host + ":" + std::to_string(line.port) +
           "?token=" + line.token + "&fp=" + std::string(kFingerprintPrefix) + line.fingerprint;
}

bool CheckToken(std::string_view token, std::string& error) {
    if (token.size() < kMinTokenSize || token.size() > kMaxTokenSize) {
        error = "the access token must have " + std::to_string(kMinTokenSize) + " to " +
                std::to_string(kMaxTokenSize) + " characters, not " + std::to_string(token.size());
        return false;
    }
    for (const char c : token)
        if (!TokenCharacter(c)) {
            error = "the access token may hold only letters, digits, '-', '.', '_' and '~'";
            return false;
        }
    return true;
}

bool ParseShareLine(std::string_view text, ShareLine& out, std::string& error) {
    text = Trim(text);
    const std::string hint =
        " (expected vantrel://HOST:PORT?token=...&fp=sha256:..., as vantrel-send printed it)";
    if (text.substr(0, kScheme.size()) != kScheme) {
        error = "the line does not start with vantrel://" + hint;
        return false;
    }
    text.remove_prefix(kScheme.size());
    const std::size_t query = text.find('?');
    if (query == std::string_view::npos) {
        error = "the line has no token and fingerprint" + hint;
        return false;
    }
    // Drops fields left from an earlier call. From here on a failure can leave `out` partly
    // filled.
    out = ShareLine();
    if (!SplitHostPort(std::string(text.substr(0, query)), out.host, out.port) || out.port == 0) {
        error = "the line's address is not HOST:PORT" + hint;
        return false;
    }
    bool haveToken = false, haveFingerprint = false;
    std::string_view rest = text.substr(query + 1);
    // The parts may come in either order, and a repeated one replaces the earlier. An '&' at the
    // very end is accepted, a doubled one is not: it makes an empty part.
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        // Without the npos case amp + 1 would wrap to 0 and the loop would get the same last part
        // forever.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (part.substr(0, 6) == "token=") {
            out.token = std::string(part.substr(6));
            haveToken = true;
        } else if (part.substr(0, 3) == "fp=") {
            const std::string_view fp = part.substr(3);
            if (fp.substr(0, kFingerprintPrefix.size()) != kFingerprintPrefix ||
                !NormalFingerprint(fp.substr(kFingerprintPrefix.size()), out.fingerprint)) {
                error = "the line's fingerprint is not sha256: and 64 hex digits" + hint;
                return false;
            }
            haveFingerprint = true;
        } else {
            error = "the line has an unknown part '" + std::string(part.substr(0, part.find('='))) +
                    "'" + hint;
            return false;
        }
    }
    if (!haveToken || !haveFingerprint) {
        error = std::string("the line has no ") + (haveToken ? "fingerprint" : "token") + hint;
        return false;
    }
    return CheckToken(out.token, error);
}

bool ReadFirstLine(const std::string& path, std::string& out, std::string& error) {
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int c;
    // `c` is an int so that EOF stays distinct from the byte 0xFF. At most 4097 characters are
    // kept, which bounds memory on endless input; the rest is dropped without an error.
    while ((c = std::fgetc(file)) != EOF && c != '\n' && line.size() <= 4096)
        line += static_cast<char>(c);
    // Standard input belongs to the whole process and stays open.
    if (file != stdin) std::fclose(file);
    out = std::string(Trim(line));
    if (out.empty()) {
        error = (path == "-" ? std::string("standard input") : path) + " holds no line";
        return false;
    }
    return true;
}

}  // namespace vantrel::tools
