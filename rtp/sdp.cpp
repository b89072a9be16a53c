/*
 * Writes the session description of one H.264 RTP stream by appending lines in a single pass, the
 * session part first and the media part after it. Base64 turns the two binary parameter sets into
 * text for the format line. Neither function keeps state between calls.
 */
#include "rtp/sdp.h"

#include "rtp/h264_packetizer.h"

namespace vantrel::rtp {

// Three bytes become four characters: "Man" gives "TWFu". A shorter tail is padded with '=' to
// four, so "Ma" gives "TWE=" and "M" gives "TQ=="; empty input gives an empty string.
std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts keep a byte of 0x80 or more from being sign-extended where char is signed,
        // which would overwrite the bits of its neighbours.
        const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[v >> s & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string BuildSdp(const SdpStream& s) {
    const std::string pt = std::to_string(s.nPayloadType);
    std::string out;
    out += "v=0\r\n";
    out += "o=- 0 0 IN IP4 " + s.address + "\r\n";
    out += "s=" + s.sessionName + "\r\n";
    out += "c=IN IP4 " + s.address + "\r\n";
    out += "t=0 0\r\n";
    // Empty stands for no retransmission; both tests of it below keep the m= entry and its rtpmap
    // and fmtp lines together.
    const std::string rtx = s.nRtxPayloadType != 0 ? std::to_string(s.nRtxPayloadType) : "";
    out += "m=video " + std::to_string(s.nPort) + " RTP/AVP " + pt +
           (rtx.empty() ? "" : " " + rtx) + "\r\n";
    if (s.nRtcpPort != 0)
        out += "a=rtcp:" + std::to_string(s.nRtcpPort) + " IN IP4 " + s.rtcpAddress + "\r\n";
    out += "a=rtpmap:" + pt + " H264/90000\r\n";
    std::string fmtp = "packetization-mode=1";
    const std::string profile = ProfileLevelId(s.sps);
    if (!profile.empty()) {
        fmtp += ";profile-level-id=" + profile;
        if (!s.pps.empty()) fmtp += ";sprop-parameter-sets=" + Base64(s.sps) + "," + Base64(s.pps);
    }
    out += "a=fmtp:" + pt + " " + fmtp + "\r\n";
    out += "a=rtcp-fb:" + pt + " nack\r\n";
    out += "a=rtcp-fb:" + pt + " nack pli\r\n";
    out += "a=rtcp-fb:" + pt + " ccm fir\r\n";
    // REMB (draft-alvestrand-rmcat-remb): CShareRtpAdaptor::OnFeedback follows it.
    out += "a=rtcp-fb:" + pt + " goog-remb\r\n";
    if (!rtx.empty()) {
        out += "a=rtpmap:" + rtx + " rtx/90000\r\n";
        out += "a=fmtp:" + rtx + " apt=" + pt + "\r\n";
    }
    out += "a=sendonly\r\n";
    return out;
}

}  // namespace vantrel::rtp
