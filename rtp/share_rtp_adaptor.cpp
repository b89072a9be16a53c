/*
 * Turns share messages into RTP packets and keeps a running measure of the rate sent. Both data
 * callbacks meet in OnMessage, which assembles fragments, stamps a completed frame and hands it to
 * the packetizer. Frames that gave packets enter a one-second window of sizes, and OnFeedback
 * weighs receiver reports against that window's rate. One mutex covers all of this changing state.
 */
#include "rtp/share_rtp_adaptor.h"

#include <algorithm>

#include "protocol/video_messages.h"

namespace vantrel::rtp {

CShareRtpAdaptor::CShareRtpAdaptor(const ShareRtpOptions& options, IRtpCaptureClock& clock,
                                   IRtpPacketSink& packets)
    : m_nSsrc(options.nSsrc),
      m_nTimestampOffset(options.nTimestampOffset),
      m_Clock(clock),
      m_Packets(packets),
      m_Assembler(protocol::CFragmentAssembler::Order::kInOrder),
      m_Packetizer(options.nSsrc, options.nFirstSequence, options.nPayloadType,
                   options.nMaxPayload) {}

int CShareRtpAdaptor::OnShareInfo(int channelType, std::uint32_t length, const char* data) {
    OnMessage(channelType, data, length);
    return 0;
}

int CShareRtpAdaptor::OnShareData(int channelType, std::uint32_t length, const char* data) {
    OnMessage(channelType, data, length);
    return 0;
}

void CShareRtpAdaptor::OnMessage(int channelType, const char* data, std::uint32_t length) {
    std::uint32_t kind = 0;
    // Needs only the arguments, so a message whose kind can't be read is dropped before the lock
    // is taken.
    if (!protocol::ReadKind(data, length, kind)) return;
    std::lock_guard lock(m_csState);
    if (kind == protocol::kScreenInfoMessage) {
        protocol::ScreenInfo info;
        if (protocol::ParseScreenInfo(data, length, info)) m_Assembler.ExpectNewFrame();
        return;
    }
    if (kind != protocol::kFrameFragmentMessage) return;
    protocol::AssembledFrame frame;
    if (m_Assembler.Add(data, length, channelType, frame) !=
        protocol::CFragmentAssembler::Result::kComplete)
        return;
    // The clock is asked only once a frame is complete, so it is called once per frame rather than
    // once per fragment.
    const std::uint64_t captureUs = m_Clock.FrameCaptureUs();
    const std::uint32_t timestamp = RtpTimestamp(captureUs, m_nTimestampOffset);
    // A frame that gave no packet leaves the counters, the last timestamp and the rate window as
    // they were.
    if (m_Packetizer.Packetize(frame.data, frame.length, timestamp, m_Packets) == 0) return;
    ++m_nFrames;
    m_nLastTimestamp = timestamp;
    m_nLastCaptureUs = captureUs;
    m_Second.emplace_back(captureUs, frame.length);
    m_nSecondBytes += frame.length;
    SentBpsLocked(captureUs);
}

// Needs m_csState held. Drops frames a full second old or older, keeping m_nSecondBytes equal to
// the sum of the deque: at 3000000, a frame of 2000000 goes and one of 2000001 stays. The result
// is capped to fit 32 bits.
std::uint32_t CShareRtpAdaptor::SentBpsLocked(std::uint64_t nowUs) {
    while (!m_Second.empty() && nowUs - m_Second.front().first >= 1000000) {
        m_nSecondBytes -= m_Second.front().second;
        m_Second.pop_front();
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(m_nSecondBytes * 8, 0xFFFFFFFFu));
}

void CShareRtpAdaptor::OnFeedback(const RtcpFeedback& feedback, std::uint64_t nowUs) {
    std::lock_guard lock(m_csState);
    m_ReceiverRate.OnFeedback(feedback, nowUs, SentBpsLocked(nowUs));
}

std::uint32_t CShareRtpAdaptor::ReceiverCeilingBps() const {
    std::lock_guard lock(m_csState);
    return m_ReceiverRate.CeilingBps();
}

ShareRtpState CShareRtpAdaptor::State() const {
    std::lock_guard lock(m_csState);
    ShareRtpState s;
    s.counters = m_Packetizer.Counters();
    s.nFrames = m_nFrames;
    s.nLastTimestamp = m_nLastTimestamp;
    s.nLastCaptureUs = m_nLastCaptureUs;
    s.nFramesBroken = m_Assembler.FramesBroken();
    s.sps = m_Packetizer.Sps();
    s.pps = m_Packetizer.Pps();
    s.nReceiverCeilingBps = m_ReceiverRate.CeilingBps();
    // This method is const and can't trim the window, so the rate is as of the last frame or
    // feedback.
    s.nSentBps =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(m_nSecondBytes * 8, 0xFFFFFFFFu));
    s.rate = m_ReceiverRate.Counters();
    return s;
}

}  // namespace vantrel::rtp
