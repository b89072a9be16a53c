#pragma once
#include <cstdint>
#include <string>

#include "util/h/vantrel_export.h"

// The session description of one H.264 RTP stream (RFC 4566, RFC 6184 8.2.1),
// for receivers that are told where the stream goes rather than negotiating it
// (ffmpeg -i file.sdp, a media server's static mountpoint).
namespace vantrel::rtp {

struct SdpStream {
    std::string address;      // IPv4 address the RTP goes to (c= line)
    std::uint16_t nPort = 0;  // RTP port; RTCP on the next
    std::uint8_t nPayloadType = 96;
    std::string sps, pps;  // the stream's parameter sets, without start codes
    std::string sessionName = "Vantrel screen";
    // Where the sender reads RTCP (RFC 3605 a=rtcp); port 0: no such line.
    std::string rtcpAddress;
    std::uint16_t nRtcpPort = 0;
    // The RTX payload type (RFC 4588) of retransmissions; 0: none offered.
    std::uint8_t nRtxPayloadType = 0;
};

// The SDP text, CRLF line ends. profile-level-id comes from `sps` and
// sprop-parameter-sets carries both sets; an empty `sps` leaves both out, for
// a stream that carries its parameter sets in front of every IDR picture.
VANTREL_API std::string BuildSdp(const SdpStream& stream);

// Standard base64 with padding (RFC 4648 4).
VANTREL_API std::string Base64(const std::string& bytes);

}  // namespace vantrel::rtp
