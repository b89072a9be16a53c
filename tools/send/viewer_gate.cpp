#include "tools/send/viewer_gate.h"

#include <cassert>

namespace vantrel::tools {

bool SameToken(std::string_view got, std::string_view expected) {
    assert(!expected.empty());
    unsigned difference = got.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < got.size(); ++i)
        difference |= static_cast<unsigned char>(got[i]) ^
                      static_cast<unsigned char>(expected[i % expected.size()]);
    return difference == 0;
}

ViewerGate::ViewerGate(std::string token)
    : m_strToken(std::move(token)),
      m_Reader(m_strToken.empty() ? Peer::kViewer : Peer::kViewerWithToken) {}

void ViewerGate::Feed(const char* data, std::size_t length) {
    m_Reader.Feed(data, length);
}

ViewerGate::Step ViewerGate::Next() {
    if (m_bEnded) return m_nEnd;
    if (m_bRequestHeld) {
        m_bRequestHeld = false;
        return Step::kRequest;
    }
    int channel = 0;
    std::string_view message;
    const FrameReader::Result r = m_Reader.Next(channel, message);
    if (r == FrameReader::Result::kError) {
        m_bEnded = true;
        m_nEnd = Step::kError;
        m_strReason = "bad data (" + m_Reader.Error() + ", at byte " +
                      std::to_string(m_Reader.ErrorOffset()) + ")";
        return m_nEnd;
    }
    if (!m_bJoined && m_strToken.empty() && m_Reader.HelloSeen()) {
        // The hello alone admits a viewer of a plain share; a frame read
        // with it comes next time.
        m_bJoined = true;
        m_bRequestHeld = r == FrameReader::Result::kFrame;
        return Step::kJoined;
    }
    if (r == FrameReader::Result::kNeedMore) return Step::kNeedMore;
    if (!m_bJoined) {
        // The reader let through only the token frame here.
        if (!SameToken(message, m_strToken)) {
            m_bEnded = true;
            m_nEnd = Step::kRefused;
            m_strReason = "wrong access token";
            return m_nEnd;
        }
        m_bJoined = true;
        return Step::kJoined;
    }
    return Step::kRequest;
}

}  // namespace vantrel::tools
