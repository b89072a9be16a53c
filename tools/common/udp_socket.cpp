/*
 * Wraps IPv4 datagram sockets so that callers handle addresses in host byte order and the
 * conversion to network order stays in ToSockaddr and FromSockaddr. A sender can resolve its
 * destination, ask which local address routes there, and bind a pair of ports on that address. The
 * sockets made here are non-blocking, so a caller waits with the poll helpers and then receives
 * until -1. Interrupted sends and receives are retried; interrupted waits are not.
 */
#include "tools/common/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vantrel::tools {

namespace {

sockaddr_in ToSockaddr(const UdpAddress& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(a.nHostOrderIp);
    s.sin_port = htons(a.nPort);
    return s;
}

UdpAddress FromSockaddr(const sockaddr_in& s) {
    return {ntohl(s.sin_addr.s_addr), ntohs(s.sin_port)};
}

int NewSocket() {
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

bool Bind(int fd, const UdpAddress& a) {
    const sockaddr_in s = ToSockaddr(a);
    return bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) == 0;
}

UdpAddress BoundAddress(int fd) {
    sockaddr_in s{};
    socklen_t len = sizeof s;
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return FromSockaddr(s);
}

}  // namespace

std::string UdpAddress::ToString() const {
    const in_addr a{htonl(nHostOrderIp)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(nPort);
}

bool ResolveUdp(const std::string& host, std::uint16_t port, UdpAddress& out, std::string& error) {
    in_addr a{};
    if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0 || !res) {
            error = "cannot resolve host '" + host + "': " + gai_strerror(rc);
            return false;
        }
        a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    out = {ntohl(a.s_addr), port};
    return true;
}

bool LocalAddressFor(const UdpAddress& destination, UdpAddress& local, std::string& error) {
    if ((destination.nHostOrderIp >> 24) == 127) {
        local = {0x7f000001, 0};
        return true;
    }
    // Connecting a datagram socket sends nothing; it only picks the route.
    const int fd = NewSocket();
    const sockaddr_in s = ToSockaddr(destination);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0) {
        error = "no route to " + destination.ToString() + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    local = BoundAddress(fd);
    // connect also gave this socket a temporary port, which means nothing once the socket is
    // closed.
    local.nPort = 0;
    close(fd);
    return true;
}

bool BindUdpPair(const UdpAddress& local, int& rtpFd, int& rtcpFd, UdpAddress& rtpBound,
                 std::string& error) {
    // Another process may hold or take the neighbouring port, so a failed pair is closed and a new
    // port is asked for, up to 64 times. The outputs are written only when both sockets are bound.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int a = NewSocket();
        if (a < 0 || !Bind(a, {local.nHostOrderIp, 0})) {
            error = "cannot bind a UDP socket on " + local.ToString() + ": " + std::strerror(errno);
            if (a >= 0) close(a);
            return false;
        }
        UdpAddress bound = BoundAddress(a);
        int even = a;
        // If the kernel gives 40001, that socket is closed and 40000 is bound instead. The close
        // has to come first, because the RTCP socket will need 40001 itself. An even port such as
        // 40002 is kept as it is, and 65534 is given up for a new attempt.
        if (bound.nPort % 2 != 0 || bound.nPort == 65534) {
            // Take the even port just below when it is free; else try again.
            close(a);
            even = -1;
            if (bound.nPort % 2 != 0) {
                bound.nPort = static_cast<std::uint16_t>(bound.nPort - 1);
                even = NewSocket();
                if (even >= 0 && !Bind(even, bound)) {
                    close(even);
                    even = -1;
                }
            }
            if (even < 0) continue;
        }
        const int b = NewSocket();
        if (b >= 0 && Bind(b, {bound.nHostOrderIp, static_cast<std::uint16_t>(bound.nPort + 1)})) {
            rtpFd = even;
            rtcpFd = b;
            rtpBound = bound;
            return true;
        }
        if (b >= 0) close(b);
        close(even);
    }
    error = "no free pair of UDP ports on " + local.ToString();
    return false;
}

bool SendUdp(int fd, const UdpAddress& to, const void* data, std::size_t length) {
    const sockaddr_in s = ToSockaddr(to);
    for (;;) {
        const ssize_t n =
            sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&s), sizeof s);
        if (n < 0 && errno == EINTR) continue;
        // A full send buffer gives -1 and so false: the datagram is dropped, not queued.
        return n == static_cast<ssize_t>(length);
    }
}

long ReceiveUdp(int fd, void* buffer, std::size_t capacity, UdpAddress& from, bool& truncated) {
    sockaddr_in s{};
    socklen_t len = sizeof s;
    for (;;) {
        // MSG_TRUNC makes recvfrom return the datagram's real length. With a capacity of 1500 and
        // a datagram of 2000 bytes, n is 2000, truncated becomes true and the result is 1500.
        const ssize_t n =
            recvfrom(fd, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&s), &len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        from = FromSockaddr(s);
        truncated = static_cast<std::size_t>(n) > capacity;
        return static_cast<long>(truncated ? capacity : static_cast<std::size_t>(n));
    }
}

// A signal during the wait gives false, just like a timeout, so false does not prove that the
// whole time passed. A negative timeout waits without limit.
bool WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

bool WaitAnyReadable(const std::vector<int>& fds, int timeoutMs) {
    std::vector<pollfd> p;
    for (const int fd : fds) p.push_back({fd, POLLIN, 0});
    // With an empty list poll only sleeps for the timeout, and the result is false.
    if (poll(p.data(), static_cast<nfds_t>(p.size()), timeoutMs) <= 0) return false;
    for (const pollfd& one : p)
        if (one.revents & POLLIN) return true;
    return false;
}

}  // namespace vantrel::tools
