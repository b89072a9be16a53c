/*
 * Turns engine messages into RTP datagrams for one destination and answers the RTCP that comes
 * back. A message goes through the adaptor to PacketSink, which sends each packet and files it in
 * the history. Poll drains the RTCP socket, has the history resend lost packets through
 * ResendSink, hands other feedback to the adaptor and sends the periodic sender report. Open must
 * succeed before Poll, since the history and adaptor exist only from then on. The adaptor calls
 * back into code that takes m_csSend, so that mutex must be free whenever the adaptor is called.
 */
#include "tools/send/rtp_output.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "rtp/sdp.h"
#include "tools/common/clock.h"

namespace vantrel::tools {

namespace {

// RFC 3550 6.2 allows a shorter interval than 5 s for a session this small;
// one second lets a media server learn where to send key-frame requests soon.
constexpr std::uint64_t kReportIntervalUs = 1000000;
// Poll's buffer size: a datagram that does not fit comes back marked truncated and is counted as
// malformed, not parsed.
constexpr std::size_t kMaxRtcpDatagram = 1500;

// Microseconds since the Unix epoch, for the NTP field only; intervals use the caller's steady
// time, which clock adjustments do not move. 2 s and 5000 ns give 2000005.
std::uint64_t WallClockUs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000 +
           static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

}  // namespace

RtpOutput::~RtpOutput() {
    // Descriptors start at -1, so an output that was never opened closes nothing.
    if (m_rtpFd >= 0) close(m_rtpFd);
    if (m_rtcpFd >= 0) close(m_rtcpFd);
}

bool RtpOutput::Open(const RtpSettings& settings, std::string& error) {
    m_settings = settings;
    UdpAddress local;
    // The bind runs only once a local address is known; WriteSdp later names that address as the
    // one for RTCP.
    if (!LocalAddressFor(settings.destination, local, error) ||
        !BindUdpPair(local, m_rtpFd, m_rtcpFd, m_rtpLocal, error))
        return false;
    std::random_device random;  // the system's random source on Linux
    m_nSsrc = random();
    // The cast keeps the low 16 bits, the width of an RTP sequence number: 0x12345678 starts the
    // stream at 0x5678.
    const auto sequence = static_cast<std::uint16_t>(random());
    m_nTimestampOffset = random();
    rtp::ShareRtpOptions options;
    options.nSsrc = m_nSsrc;
    options.nFirstSequence = sequence;
    options.nTimestampOffset = m_nTimestampOffset;
    options.nPayloadType = settings.payloadType;
    options.nMaxPayload = settings.maxPayload;
    m_clock.owner = this;
    rtp::RtxOptions rtx;
    if (settings.rtxPayloadType != 0) {
        rtx.bEnabled = true;
        rtx.nPayloadType = settings.rtxPayloadType;
        // Receivers tell the two streams apart by SSRC, so a draw equal to the media stream's is
        // repeated.
        do rtx.nSsrc = random();
        while (rtx.nSsrc == m_nSsrc);
        rtx.nFirstSequence = static_cast<std::uint16_t>(random());
    }
    // Made even without RTX, because PacketSink and Poll use the history without a null check.
    m_pHistory = std::make_unique<rtp::CRtpPacketHistory>(rtx);
    m_sink.owner = this;
    m_resendSink.owner = this;
    // Comes after the history and the owner pointers, which the adaptor's callbacks dereference.
    m_pAdaptor = std::make_unique<rtp::CShareRtpAdaptor>(options, m_clock, m_sink);
    // The first guess, used until feedback about our stream shows where the receiver's RTCP really
    // comes from: RTP to port 5004 means reports to 5005.
    m_rtcpPeer = {settings.destination.nHostOrderIp,
                  static_cast<std::uint16_t>(settings.destination.nPort + 1)};
    return settings.sdpPath.empty() || WriteSdp(error);
}

// Sends before taking the lock, so a slow send does not hold up Poll or Report. The descriptor and
// settings need no lock because only Open writes them.
void RtpOutput::PacketSink::OnRtpPacket(const unsigned char* data, std::uint32_t length) {
    const bool sent = SendUdp(owner->m_rtpFd, owner->m_settings.destination, data, length);
    std::lock_guard lock(owner->m_csSend);
    RtpReport& r = owner->m_report;
    // Kept also when the send failed: a receiver may still ask for it.
    owner->m_pHistory->Add(data, length, NowUs());
    if (sent) {
        ++r.packets;
        r.bytes += length;
    } else {
        ++r.sendFailures;
    }
}

// Must not lock: Poll already holds m_csSend around Resend, and locking a std::mutex twice on one
// thread is undefined, typically a deadlock. Resent packets count in the same packet and byte
// totals as first sends.
void RtpOutput::ResendSink::OnRtpPacket(const unsigned char* data, std::uint32_t length) {
    RtpReport& r = owner->m_report;
    if (SendUdp(owner->m_rtpFd, owner->m_settings.destination, data, length)) {
        ++r.packets;
        r.bytes += length;
    } else {
        ++r.sendFailures;
    }
}

std::uint64_t RtpOutput::CaptureClock::FrameCaptureUs() {
    // 0 stands for no capture time reported yet; the current time then takes its place.
    const std::uint64_t captureUs = owner->m_nCaptureUs.load();
    return captureUs != 0 ? captureUs : NowUs();
}

void RtpOutput::OnMessage(int channelType, const char* data, std::uint32_t length) {
    // Messages that arrive before Open has made the adaptor are dropped.
    if (m_pAdaptor) m_pAdaptor->OnShareData(channelType, length, data);
}

void RtpOutput::SendSenderReport(std::uint64_t nowUs) {
    // Read before m_csSend is taken, as State belongs to the adaptor and its lock comes first.
    const rtp::ShareRtpState state = m_pAdaptor->State();
    if (state.nFrames == 0) return;  // nothing to report on yet
    rtp::SenderInfo info;
    info.nSsrc = m_nSsrc;
    info.nPacketCount = state.counters.nPackets;
    info.nOctetCount = state.counters.nPayloadBytes;
    // The RTP clock at this instant: the last frame's timestamp advanced by
    // the steady time since its capture.
    const std::uint64_t lastUs = state.nLastCaptureUs;
    // At 90 kHz, a last timestamp of 1000 captured 100 ms ago gives 1000 + 9000 = 10000. A capture
    // time later than nowUs adds nothing, where the unsigned difference would wrap to a huge
    // value.
    info.nRtpTimestamp =
        state.nLastTimestamp + rtp::RtpTimestamp(nowUs > lastUs ? nowUs - lastUs : 0, 0);
    info.ntp = rtp::NtpFromUnixUs(WallClockUs());
    const std::string sr = rtp::BuildSenderReport(info, "vantrel-send");
    const bool sent = SendUdp(m_rtcpFd, m_rtcpPeer, sr.data(), sr.size());
    std::lock_guard lock(m_csSend);
    if (sent)
        ++m_report.senderReports;
    else
        ++m_report.sendFailures;
}

bool RtpOutput::WriteSdp(std::string& error) {
    rtp::SdpStream s;
    const std::string dest = m_settings.destination.ToString();
    // Cuts the port off at the last colon, as the SDP carries address and port separately.
    s.address = dest.substr(0, dest.rfind(':'));
    s.nPort = m_settings.destination.nPort;
    s.nPayloadType = m_settings.payloadType;
    const std::string rtcp = RtcpLocal().ToString();
    s.rtcpAddress = rtcp.substr(0, rtcp.rfind(':'));
    s.nRtcpPort = RtcpLocal().nPort;
    s.nRtxPayloadType = m_settings.rtxPayloadType;
    const std::string text = rtp::BuildSdp(s);
    // Written under another name and then renamed, so a receiver waiting for the file never reads
    // half of it.
    const std::string temporary = m_settings.sdpPath + ".part";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered bytes may reach the disk only here, so a full disk can first show up as a failed
    // close.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok || std::rename(temporary.c_str(), m_settings.sdpPath.c_str()) != 0) {
        std::remove(temporary.c_str());
        error = "cannot write the SDP file " + m_settings.sdpPath;
        return false;
    }
    return true;
}

std::uint32_t RtpOutput::ReceiverCeilingBps() const {
    return m_pAdaptor ? m_pAdaptor->ReceiverCeilingBps() : 0;
}

std::uint32_t RtpOutput::Poll(std::uint64_t nowUs) {
    std::uint32_t requests = 0;
    unsigned char buffer[kMaxRtcpDatagram];
    for (;;) {
        UdpAddress from;
        bool truncated = false;
        const long n = ReceiveUdp(m_rtcpFd, buffer, sizeof buffer, from, truncated);
        if (n < 0) break;
        rtp::RtcpFeedback f;
        // Locked per datagram, so the packet sink can get in between; a unique_lock because it
        // must be released before OnFeedback.
        std::unique_lock lock(m_csSend);
        // Checked before parsing, so a foreign datagram counts as foreign only, whatever it holds.
        // The port is not compared, since a receiver may send RTCP from another one.
        if (from.nHostOrderIp != m_settings.destination.nHostOrderIp) {
            ++m_report.foreign;
            continue;
        }
        if (truncated || !rtp::ParseRtcp(buffer, static_cast<std::size_t>(n), m_nSsrc, f)) {
            ++m_report.malformed;
            continue;
        }
        m_report.remb += f.nRemb;
        // Sender reports go where the receiver's own RTCP comes from.
        if (f.NamesUs()) m_rtcpPeer = from;
        m_report.pli += f.nPli;
        m_report.fir += f.nFir;
        m_report.ignored += f.nIgnored;
        requests += f.nPli + f.nFir;
        m_report.nack += f.nNack;
        // Numbers the parser dropped count as asked for and as refused: 100 listed and 3 dropped
        // add 103 here and 3 below.
        m_report.nacked += static_cast<std::uint32_t>(f.nacked.size()) + f.nNackedDropped;
        m_report.nackRefused += f.nNackedDropped;
        for (const std::uint16_t sequence : f.nacked) {
            switch (m_pHistory->Resend(sequence, nowUs, m_resendSink)) {
                case rtp::CRtpPacketHistory::Answer::kResent:
                    ++m_report.resent;
                    break;
                case rtp::CRtpPacketHistory::Answer::kUnknown:
                    ++m_report.nackUnknown;
                    break;
                case rtp::CRtpPacketHistory::Answer::kTooOld:
                case rtp::CRtpPacketHistory::Answer::kLimited:
                    ++m_report.nackRefused;
                    break;
            }
        }
        if (f.bHaveReport) {
            ++m_report.receiverReports;
            m_report.haveReport = true;
            // The fraction is in 256ths: 64 means 25%.
            m_report.lossPercent = f.report.nFractionLost * 100.0 / 256;
            m_report.cumulativeLost = f.report.nCumulativeLost;
            // Jitter arrives in RTP clock ticks: 90 ticks at 90 kHz are 1 ms.
            m_report.jitterMs = f.report.nJitter * 1000.0 / rtp::kVideoClockRate;
        }
        lock.unlock();
        // Outside m_csSend, which the adaptor's packet sink takes.
        if (f.NamesUs()) m_pAdaptor->OnFeedback(f, nowUs);
    }
    if (nowUs >= m_nNextReportUs) {
        SendSenderReport(nowUs);
        bool sent;
        {
            std::lock_guard lock(m_csSend);
            sent = m_report.senderReports > 0;
        }
        // Until the first frame went out, try again at the next poll.
        if (sent) m_nNextReportUs = nowUs + kReportIntervalUs;
    }
    return requests;
}

void RtpOutput::Wait(int timeoutMs) const {
    WaitReadable(m_rtcpFd, timeoutMs);
}

RtpReport RtpOutput::Report() const {
    // Taken before m_csSend to keep the lock order; frames and packets may therefore differ by
    // what was sent in between.
    const rtp::ShareRtpState state = m_pAdaptor ? m_pAdaptor->State() : rtp::ShareRtpState{};
    std::lock_guard lock(m_csSend);
    RtpReport r = m_report;
    r.frames = state.nFrames;
    r.keyFrames = state.counters.nIdrAccessUnits;
    r.receiverCeilingBps = state.nReceiverCeilingBps;
    r.rembClamped = state.rate.nRembClamped;
    r.lossCuts = state.rate.nLossCuts;
    return r;
}

std::string RtpOutput::StatusText() const {
    const RtpReport r = Report();
    // snprintf cuts a longer text to fit; the optional parts are appended to the string
    // afterwards.
    char text[160];
    if (r.haveReport)
        std::snprintf(text, sizeof text,
                      "rtp %u pkt %.1f MB  loss %.1f%% jitter %.1f ms  pli %u fir %u", r.packets,
                      static_cast<double>(r.bytes) / 1e6, r.lossPercent, r.jitterMs, r.pli, r.fir);
    else
        std::snprintf(text, sizeof text, "rtp %u pkt %.1f MB  no receiver report  pli %u fir %u",
                      r.packets, static_cast<double>(r.bytes) / 1e6, r.pli, r.fir);
    std::string s = text;
    if (r.nack > 0) s += "  nack " + std::to_string(r.nack) + " resent " + std::to_string(r.resent);
    if (r.receiverCeilingBps > 0)
        s += "  receivers " + std::to_string(r.receiverCeilingBps / 1000) + " kbit/s";
    // Each cause on its own: RTCP that asks nothing, bytes that are not
    // RTCP, and datagrams from another address than the destination.
    if (r.ignored > 0) s += "  ignored " + std::to_string(r.ignored);
    if (r.malformed > 0) s += "  malformed " + std::to_string(r.malformed);
    if (r.foreign > 0) s += "  foreign " + std::to_string(r.foreign);
    return s;
}

}  // namespace vantrel::tools
