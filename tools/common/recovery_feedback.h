#pragma once
#include <cstdint>
#include <vector>

#include "browse/browse_recovery.h"
#include "tools/common/wire_framing.h"

// The viewer's half of recovery by reference in a tool: turns what the
// viewing engine has for the sharer (browse/browse_recovery.h) into the
// recovery messages of the tools' framing (wire_framing.h), and sends a
// request again when nothing answered it. The engine asks again only when a
// later frame fails, so a lost request, or a lost recovery frame, on a still
// screen would otherwise wait for the key-frame fallback. Every request, the
// first and each repeat, goes after the newest confirmation again: the sharer
// marks no new long-term reference until it has heard of the last one, so a
// lost confirmation would leave it recovering from ever older pictures, at
// ever more bytes. Not thread-safe:
// the tool's main thread.
namespace vantrel::tools {

class RecoveryFeedbackPump {
public:
    // A request is sent again after `repeatUs` without a new picture, then
    // after twice that, up to kMaxRepeatUs; a picture ends the repeats.
    explicit RecoveryFeedbackPump(std::uint64_t repeatUs) : m_nRepeatUs(repeatUs) {}
    static constexpr std::uint64_t kMaxRepeatUs = 2000000;

    // `fresh`: what TakeRecoveryFeedback just gave, or null when it gave
    // nothing; `pictures`: pictures the engine announced so far. Returns the
    // messages to send now (a fresh confirmation, or the newest one again
    // before a request).
    std::vector<RecoveryMessage> Poll(const vantrel::browse::RecoveryFeedback* fresh,
                                      std::uint64_t nowUs, std::uint64_t pictures);

    std::uint64_t Requests() const { return m_nRequests; }  // fresh ones
    std::uint64_t Repeats() const { return m_nRepeats; }    // sent again
    std::uint64_t Confirmations() const { return m_nConfirmations; }

private:
    const std::uint64_t m_nRepeatUs;
    bool m_bWaiting = false;  // a request not answered by a picture yet
    RecoveryMessage m_Request;
    bool m_bConfirmed = false;  // the newest confirmation, sent again with requests
    RecoveryMessage m_Confirmed;
    std::uint64_t m_nSentUs = 0, m_nWaitUs = 0, m_nPicturesAtSend = 0;
    std::uint64_t m_nRequests = 0, m_nRepeats = 0, m_nConfirmations = 0;
};

}  // namespace vantrel::tools
