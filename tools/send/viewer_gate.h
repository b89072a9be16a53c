#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "tools/common/wire_framing.h"

// What the sender makes of the bytes one viewer sends (after the TLS
// handshake, on a TLS share): its hello, its access token when the share has
// one, then key-frame requests. Every byte is untrusted; the token is compared
// in time that depends only on the length of what the viewer sent.
// Not thread-safe.
namespace vantrel::tools {

class ViewerGate {
public:
    // `token` empty: a plain share, the viewer joins at its hello.
    explicit ViewerGate(std::string token);

    enum class Step {
        kNeedMore,  // nothing more in what was fed so far
        kJoined,    // once: hello (and the right token) seen
        kRequest,   // a key-frame request, after kJoined
        kRecovery,  // recovery feedback (Recovery() says which), after kJoined
        kRefused,   // the token was wrong; Reason() says so; every later call too
        kError,     // bytes that break the framing; Reason() says how; every later call too
    };

    void Feed(const char* data, std::size_t length);
    Step Next();

    bool Joined() const { return m_bJoined; }
    // The feedback of the last kRecovery.
    const RecoveryMessage& Recovery() const { return m_Recovery; }
    // Why kRefused or kError, for the sender's log.
    const std::string& Reason() const { return m_strReason; }

private:
    RecoveryMessage m_Recovery;
    const std::string m_strToken;
    FrameReader m_Reader;
    bool m_bJoined = false;
    bool m_bEnded = false;
    Step m_nHeld = Step::kNeedMore;  // read with the hello, returned after kJoined
    Step m_nEnd = Step::kNeedMore;
    std::string m_strReason;
};

// Whether `got` equals `expected` (not empty), in time that depends on
// got.size() only.
bool SameToken(std::string_view got, std::string_view expected);

}  // namespace vantrel::tools
