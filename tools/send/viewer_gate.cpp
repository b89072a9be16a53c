/*
 * Turns the bytes of one viewer into steps that the caller acts on. Feed passes bytes to the frame
 * reader; Next is then called until it returns kNeedMore, as one read can hold several frames.
 * What a frame means depends on the join state: while a token is still owed, the frame is compared
 * with it, and later it is a request or feedback.
 */
#include "tools/send/viewer_gate.h"

#include <cassert>

namespace vantrel::tools {

bool SameToken(std::string_view got, std::string_view expected) {
    assert(!expected.empty());
    // A length mismatch sets a bit that the loop cannot clear, since it only ORs. So "ab" against
    // "abc" fails although both characters match, and an empty got fails without entering the
    // loop.
    unsigned difference = got.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < got.size(); ++i)
        difference |= static_cast<unsigned char>(got[i]) ^
                      static_cast<unsigned char>(expected[i % expected.size()]);
    return difference == 0;
}

// m_Reader looks at m_strToken because token is already moved from, which relies on m_strToken
// being declared first.
ViewerGate::ViewerGate(std::string token)
    : m_strToken(std::move(token)),
      m_Reader(m_strToken.empty() ? Peer::kViewer : Peer::kViewerWithToken) {}

void ViewerGate::Feed(const char* data, std::size_t length) {
    m_Reader.Feed(data, length);
}

ViewerGate::Step ViewerGate::Next() {
    if (m_bEnded) return m_nEnd;
    Step step = m_nHeld;
    m_nHeld = Step::kNeedMore;
    if (step == Step::kNeedMore) {
        int channel = 0;
        std::string_view message;
        const FrameReader::Result r = m_Reader.Next(channel, message);
        if (r == FrameReader::Result::kError) {
            step = Step::kError;
            m_strReason = "bad data (" + m_Reader.Error() + ", at byte " +
                          std::to_string(m_Reader.ErrorOffset()) + ")";
        } else if (r == FrameReader::Result::kFrame && channel == kChannelRecovery) {
            // The reader let only a joined viewer's frame of the right size through.
            step = Step::kRecovery;
            if (!ParseRecoveryMessage(message, m_Recovery)) {
                step = Step::kError;
                m_strReason = "bad data (recovery feedback of unknown kind " +
                              std::to_string(static_cast<unsigned char>(message[0])) + ")";
            }
        } else if (r == FrameReader::Result::kFrame) {
            step = Step::kRequest;
            if (!m_bJoined && !m_strToken.empty()) {
                // The reader lets only the token frame through here.
                step = SameToken(message, m_strToken) ? Step::kJoined : Step::kRefused;
                if (step == Step::kRefused) m_strReason = "wrong access token";
                if (step == Step::kJoined) m_bJoined = true;
            }
        }
        // On a plain share the hello alone admits the viewer, whatever the
        // same read brought after it (that comes next).
        if (!m_bJoined && m_strToken.empty() && m_Reader.HelloSeen()) {
            m_bJoined = true;
            // With the hello and a request in one read, this call returns kJoined and the next
            // kRequest. A held kError ends the gate on that next call.
            m_nHeld = step;
            return Step::kJoined;
        }
    }
    if (step == Step::kRefused || step == Step::kError) {
        m_bEnded = true;
        m_nEnd = step;
    }
    return step;
}

}  // namespace vantrel::tools
