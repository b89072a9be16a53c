#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "protocol/fragment_assembler.h"
#include "rtp/h264_packetizer.h"
#include "rtp/receiver_rate.h"
#include "rtp/rtcp.h"
#include "share/IVideoEngineShare.h"
#include "util/h/vantrel_export.h"

// The sharing engine's messages as RTP: a data sink for VEShareBegin (or for
// a caller's own sink to forward to) that puts each encoded frame back
// together from its fragments and packetizes it as H.264 (h264_packetizer.h).
// The caller carries the packets and the RTCP; the adaptor opens no socket.
namespace vantrel::rtp {

// Implemented by the caller: when the frame that was just put together was
// captured. Called on the thread of the completing message, under the
// adaptor's lock: it must not call the adaptor.
class IRtpCaptureClock {
public:
    // Microseconds on the caller's steady clock.
    virtual std::uint64_t FrameCaptureUs() = 0;

protected:
    ~IRtpCaptureClock() = default;
};

struct ShareRtpOptions {
    // From a random source (RFC 3550 8.1, 5.1), as CH264Packetizer wants them.
    std::uint32_t nSsrc = 0;
    std::uint16_t nFirstSequence = 0;
    std::uint32_t nTimestampOffset = 0;  // RtpTimestamp's offset
    std::uint8_t nPayloadType = kDefaultPayloadType;
    std::uint32_t nMaxPayload = kDefaultMaxPayload;  // kMinMaxPayload..kMaxMaxPayload (asserted)
};

// What the adaptor has sent, taken at one instant.
struct ShareRtpState {
    RtpStreamCounters counters;        // the packetizer's
    std::uint32_t nFrames = 0;         // access units that gave at least one packet
    std::uint32_t nLastTimestamp = 0;  // of the last such access unit
    std::uint64_t nLastCaptureUs = 0;  // its capture time (IRtpCaptureClock)
    std::uint64_t nFramesBroken = 0;   // frames dropped for a lost or misplaced fragment
    std::string sps, pps;              // the last parameter sets seen, without start code
    // The receivers' ceiling (OnFeedback) and what led to it.
    std::uint32_t nReceiverCeilingBps = 0;  // 0: none
    std::uint32_t nSentBps = 0;             // over the last second of capture times
    ReceiverRateCounters rate;
};

// Each message, through either call, is looked at by its kind: a screen-info
// message means the engine may restart its numbering; fragments are put
// together in order (CFragmentAssembler's in-order rule), and a broken frame is
// dropped without a packet. Each whole frame gets the RTP timestamp of its
// capture time and goes to the packetizer, whose packets go to `packets` in
// order. Both calls may come on two threads at the same time (as the engine
// makes them): the adaptor serialises them; `packets` and `clock` are called
// under its lock, one packet at a time, and must not call the adaptor.
class VANTREL_API CShareRtpAdaptor final : public IVideoShareDataSink {
public:
    // `clock` and `packets` must outlive the adaptor.
    CShareRtpAdaptor(const ShareRtpOptions& options, IRtpCaptureClock& clock,
                     IRtpPacketSink& packets);
    CShareRtpAdaptor(const CShareRtpAdaptor&) = delete;
    CShareRtpAdaptor& operator=(const CShareRtpAdaptor&) = delete;

    // Both return 0.
    int OnShareInfo(int channelType, std::uint32_t length, const char* data) override;
    int OnShareData(int channelType, std::uint32_t length, const char* data) override;

    // Any thread: a compound the caller read from the stream's receivers
    // (ParseRtcp about Ssrc()), at `nowUs` on the capture clock's time line.
    // Its REMB and receiver-report loss move the receivers' ceiling
    // (CReceiverRate), measured against the rate the adaptor sent.
    void OnFeedback(const RtcpFeedback& feedback, std::uint64_t nowUs);
    // Any thread: that ceiling in bits a second, 0 while none; for the
    // engine's vantrel::share::SetReceiverBitrate.
    std::uint32_t ReceiverCeilingBps() const;

    // Any thread.
    ShareRtpState State() const;
    std::uint32_t Ssrc() const { return m_nSsrc; }

private:
    void OnMessage(int channelType, const char* data, std::uint32_t length);

    const std::uint32_t m_nSsrc;
    const std::uint32_t m_nTimestampOffset;
    IRtpCaptureClock& m_Clock;
    IRtpPacketSink& m_Packets;
    mutable std::mutex m_csState;
    // Guarded by m_csState: the assembler, the packetizer and what they sent.
    protocol::CFragmentAssembler m_Assembler;
    CH264Packetizer m_Packetizer;
    std::uint32_t m_nFrames = 0;
    std::uint32_t m_nLastTimestamp = 0;
    std::uint64_t m_nLastCaptureUs = 0;
    // Guarded by m_csState: the frames of the last second (capture time,
    // bytes) and their sum, and the receivers' ceiling.
    std::uint32_t SentBpsLocked(std::uint64_t nowUs);
    std::deque<std::pair<std::uint64_t, std::uint32_t>> m_Second;
    std::uint64_t m_nSecondBytes = 0;
    CReceiverRate m_ReceiverRate;
};

}  // namespace vantrel::rtp
