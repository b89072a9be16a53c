#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rtp/h264_packetizer.h"
#include "rtp/rtcp.h"
#include "rtp/rtp_history.h"
#include "rtp/share_rtp_adaptor.h"
#include "tools/common/udp_socket.h"

// vantrel-send's RTP output: the library's adaptor (rtp/share_rtp_adaptor.h)
// turns the engine's messages into RTP packets, which this sends to one
// destination; it also sends RTCP sender
// reports from the socket on the next port and reads the feedback that comes
// back there (a media server such as Janus sends its key-frame requests to
// the address that last sent it RTCP, so both go through one socket).
// Feedback counts when it comes from the destination's address, from any
// port, and names our SSRC; NACKs are answered from the last 512 packets
// sent within a second (rtp/rtp_history.h), on the original SSRC or as RTX.
namespace vantrel::tools {

struct RtpSettings {
    UdpAddress destination;  // RTP; RTCP goes to the next port
    std::uint8_t payloadType = rtp::kDefaultPayloadType;
    std::uint32_t maxPayload = rtp::kDefaultMaxPayload;
    std::string sdpPath;  // empty: no SDP file
    // Retransmissions as RTX with this payload type (offered in the SDP);
    // 0: resent as they were, on the stream's own SSRC.
    std::uint8_t rtxPayloadType = 0;
};

struct RtpReport {
    std::uint32_t frames = 0, keyFrames = 0, packets = 0;
    std::uint64_t bytes = 0;  // datagrams' bytes, headers included
    std::uint32_t sendFailures = 0;
    std::uint32_t pli = 0, fir = 0;
    std::uint32_t receiverReports = 0;
    bool haveReport = false;
    double lossPercent = 0;  // of the last report: fraction lost since the one before
    std::int32_t cumulativeLost = 0;
    double jitterMs = 0;
    std::uint32_t ignored = 0;    // well-formed RTCP that asks nothing of us
    std::uint32_t malformed = 0;  // refused compounds and cut datagrams
    std::uint32_t foreign = 0;    // datagrams from another address than the destination's
    std::uint32_t senderReports = 0;
    std::uint32_t nack = 0;                // NACK packets about our stream
    std::uint32_t nacked = 0;              // sequence numbers they asked for
    std::uint32_t resent = 0;              // packets sent again for them
    std::uint32_t nackUnknown = 0;         // asked for but never sent or no longer kept
    std::uint32_t nackRefused = 0;         // too old, over the bounds, or beyond a compound's
    std::uint32_t remb = 0;                // REMBs about our stream
    std::uint32_t rembClamped = 0;         // of those, outside the bounds the adaptor keeps
    std::uint32_t lossCuts = 0;            // times the reports' loss lowered the ceiling
    std::uint32_t receiverCeilingBps = 0;  // what the receivers allow now; 0: no limit said
};

class RtpOutput {
public:
    RtpOutput() = default;
    ~RtpOutput();
    RtpOutput(const RtpOutput&) = delete;
    RtpOutput& operator=(const RtpOutput&) = delete;

    // Main thread, before the share starts: binds the two sockets, draws
    // the SSRC, first sequence number and timestamp offset from the system's
    // random source and writes the SDP file (without parameter sets, which
    // travel in front of every IDR picture), so that a receiver can start
    // before the first packet. false with `error` set.
    bool Open(const RtpSettings& settings, std::string& error);
    UdpAddress RtpLocal() const { return m_rtpLocal; }
    UdpAddress RtcpLocal() const {
        return {m_rtpLocal.nHostOrderIp, static_cast<std::uint16_t>(m_rtpLocal.nPort + 1)};
    }
    std::uint32_t Ssrc() const { return m_nSsrc; }

    // Capture thread, from the frame observer: the capture time of the
    // picture that the engine encodes next.
    void OnCaptureTime(std::uint64_t steadyUs) { m_nCaptureUs.store(steadyUs); }
    // Any thread (the share sink): one engine message, for the adaptor.
    void OnMessage(int channelType, const char* data, std::uint32_t length);

    // Main thread: reads every waiting RTCP datagram, answers NACKs and
    // sends a sender report when one is due. Returns how many key-frame
    // requests (PLI, FIR) arrived; the caller limits how often it passes them
    // to the engine.
    std::uint32_t Poll(std::uint64_t nowUs);
    // Any thread: the receivers' ceiling (REMB, report loss), bits a second;
    // 0 while they set none.
    std::uint32_t ReceiverCeilingBps() const;
    // Main thread: waits up to `timeoutMs` for RTCP.
    void Wait(int timeoutMs) const;
    // The socket RTCP comes back on, for a wait over several outputs.
    int RtcpFd() const { return m_rtcpFd; }

    RtpReport Report() const;
    // "rtp 120 pkt 0.4 MB  loss 0.0% jitter 1.1 ms  pli 1 fir 0"
    std::string StatusText() const;

private:
    // Called by the adaptor under its lock; they take m_csSend, which is
    // never held while the adaptor is called.
    struct PacketSink final : rtp::IRtpPacketSink {
        void OnRtpPacket(const unsigned char* data, std::uint32_t length) override;
        RtpOutput* owner = nullptr;
    };
    // Sends the history's resent packets; called under m_csSend.
    struct ResendSink final : rtp::IRtpPacketSink {
        void OnRtpPacket(const unsigned char* data, std::uint32_t length) override;
        RtpOutput* owner = nullptr;
    };
    struct CaptureClock final : rtp::IRtpCaptureClock {
        std::uint64_t FrameCaptureUs() override;
        RtpOutput* owner = nullptr;
    };
    void SendSenderReport(std::uint64_t nowUs);
    bool WriteSdp(std::string& error);

    RtpSettings m_settings;
    int m_rtpFd = -1, m_rtcpFd = -1;
    UdpAddress m_rtpLocal;
    std::uint32_t m_nSsrc = 0, m_nTimestampOffset = 0;
    std::atomic<std::uint64_t> m_nCaptureUs{0};

    PacketSink m_sink;
    ResendSink m_resendSink;
    CaptureClock m_clock;
    // Made by Open; takes the messages, with its own lock.
    std::unique_ptr<rtp::CShareRtpAdaptor> m_pAdaptor;

    mutable std::mutex m_csSend;
    // Guarded by m_csSend: what was sent (frames and key frames come from the
    // adaptor), and the RTCP counters, written by the main thread; the
    // packets kept for NACKs, added by the adaptor's thread.
    RtpReport m_report;
    std::unique_ptr<rtp::CRtpPacketHistory> m_pHistory;

    // Main thread only.
    UdpAddress m_rtcpPeer;  // where sender reports go: the last good RTCP's sender
    std::uint64_t m_nNextReportUs = 0;
};

}  // namespace vantrel::tools
