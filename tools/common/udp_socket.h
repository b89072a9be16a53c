#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// IPv4 UDP sockets for the RTP output: a pair of neighbouring ports (RTP on an
// even port, RTCP on the next) bound to the local address that routes to the
// destination, so nothing listens on an address the user did not point at.
namespace vantrel::tools {

struct UdpAddress {
    std::uint32_t nHostOrderIp = 0;
    std::uint16_t nPort = 0;
    bool operator==(const UdpAddress&) const = default;
    std::string ToString() const;
};

// "HOST" (a dotted address or a name) to an address; false with `error` set.
bool ResolveUdp(const std::string& host, std::uint16_t port, UdpAddress& out, std::string& error);

// The local address the kernel would send from to reach `destination`
// (127.0.0.1 for a loopback destination); false with `error` set.
bool LocalAddressFor(const UdpAddress& destination, UdpAddress& local, std::string& error);

// Binds two non-blocking sockets on `local`'s address at ports P and P + 1,
// P even and chosen by the system. false with `error` set.
bool BindUdpPair(const UdpAddress& local, int& rtpFd, int& rtcpFd, UdpAddress& rtpBound,
                 std::string& error);

// One datagram; false when the kernel refused it (the caller counts it).
bool SendUdp(int fd, const UdpAddress& to, const void* data, std::size_t length);
// One datagram if one is waiting: its size (0 for an empty one), or -1 when
// there is none. `from` receives the sender. A datagram longer than
// `capacity` is cut; `truncated` says so.
long ReceiveUdp(int fd, void* buffer, std::size_t capacity, UdpAddress& from, bool& truncated);
// Waits up to `timeoutMs` for `fd` to become readable; true when it is.
bool WaitReadable(int fd, int timeoutMs);
// Waits up to `timeoutMs` for any of `fds` to become readable; true when one is.
bool WaitAnyReadable(const std::vector<int>& fds, int timeoutMs);

}  // namespace vantrel::tools
