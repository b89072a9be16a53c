/*
 * Opens, inspects and writes to TCP sockets. ListenTcp and ConnectTcp both start with
 * OpenTcpSocket, which resolves the host and makes a socket of the matching family; when a later
 * step fails they close it themselves, so the caller gets either an open descriptor to close or
 * -1. The functions that report on a socket ask the kernel through its descriptor, and nothing is
 * remembered between calls.
 */
#include "tools/common/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vantrel::tools {

namespace {
// A burst of viewers connecting at once waits in the kernel's queue rather
// than being refused (the kernel caps it at net.core.somaxconn).
constexpr int kListenBacklog = 512;

// An IPv4 or IPv6 address for host:port ("localhost" is 127.0.0.1).
bool Resolve(const std::string& host, int port, sockaddr_storage& out, socklen_t& length,
             std::string& error) {
    std::memset(&out, 0, sizeof out);
    const std::string h = host == "localhost" ? "127.0.0.1" : host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
        error = "cannot resolve host '" + host + "'";
        return false;
    }
    // Only the first result is used; further addresses of the same name are not tried.
    std::memcpy(&out, res->ai_addr, res->ai_addrlen);
    length = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

// "[::1]:7878" for IPv6, "127.0.0.1:7878" for IPv4.
std::string AddressName(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// A TCP socket for host:port, with the address in `addr`; -1 with `error` set.
int OpenTcpSocket(const std::string& host, int port, sockaddr_storage& addr, socklen_t& length,
                  std::string& error) {
    if (!Resolve(host, port, addr, length, error)) return -1;
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs this process executes.
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) error = std::string("socket: ") + std::strerror(errno);
    return fd;
}

// Works for the two IP families only: whatever is not AF_INET6 is read as IPv4. Ports are kept in
// network byte order, hence ntohs.
int PortOf(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}
}  // namespace

int ListenTcp(const std::string& host, int port, int& boundPort, std::string& error) {
    sockaddr_storage addr;
    socklen_t length = 0;
    const int fd = OpenTcpSocket(host, port, addr, length, error);
    if (fd < 0) return -1;
    const int one = 1;
    // Lets a restarted program take its port again while old connections sit in TIME_WAIT. It has
    // to be set before bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(fd, kListenBacklog) != 0) {
        // The message is built before close, which may change errno.
        error = "cannot listen on " + AddressName(host, port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // With port 0 the kernel chooses the port, so the number is read back from the socket. This
    // overwrites the requested address in `addr`.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort = PortOf(addr);
    return fd;
}

int ConnectTcp(const std::string& host, int port, std::string& error) {
    sockaddr_storage addr;
    socklen_t length = 0;
    const int fd = OpenTcpSocket(host, port, addr, length, error);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        error = "cannot connect to " + AddressName(host, port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    const int one = 1;
    // Turns off Nagle's algorithm, so a small write does not wait for earlier data to be
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SetNonBlocking(int fd) {
    // The present flags are read first so that setting O_NONBLOCK leaves the others as they are.
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string PeerName(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Fails when the socket has no peer, for instance because it is no longer connected; the name
    // is then "?".
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(addr).sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(PortOf(addr));
    }
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(addr).sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(PortOf(addr));
}

namespace {
// The socket's own end, not the peer's: for an accepted connection, the local address the peer
// reached.
bool LocalAddress(int fd, sockaddr_storage& addr) {
    socklen_t len = sizeof addr;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}
}  // namespace

bool IsLoopbackSocket(int fd) {
    sockaddr_storage addr{};
    if (!LocalAddress(fd, addr)) return false;
    if (addr.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<sockaddr_in&>(addr).sin_addr.s_addr) >> 24) == 127;
    if (addr.ss_family == AF_INET6) {
        // A mapped address is ten zero bytes, two of 0xFF and then the IPv4 address, so byte 12 is
        // its first octet.
        const in6_addr& a = reinterpret_cast<sockaddr_in6&>(addr).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        // ::ffff:127.x.y.z
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

bool IsWildcardSocket(int fd) {
    sockaddr_storage addr{};
    if (!LocalAddress(fd, addr)) return false;
    if (addr.ss_family == AF_INET)
        return reinterpret_cast<sockaddr_in&>(addr).sin_addr.s_addr == htonl(INADDR_ANY);
    if (addr.ss_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(addr).sin6_addr);
    return false;
}

std::string ReachableAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string out;
    for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
        // An interface can be listed without an address, so the null test must come before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
        out = text;
    }
    freeifaddrs(list);
    return out;
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take fewer bytes than offered, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a closed connection into an error instead of SIGPIPE.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // On false some of the bytes may already have gone out, so the same message cannot simply
        // be sent again on this connection.
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vantrel::tools
