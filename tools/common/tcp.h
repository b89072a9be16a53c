#pragma once
#include <string>

// TCP sockets of the programs, as plain file descriptors.
namespace vantrel::tools {

// A listening TCP socket on host:port (port 0 picks a free one); -1 with
// `error` set. `boundPort` receives the port in use.
int ListenTcp(const std::string& host, int port, int& boundPort, std::string& error);
// A connected TCP socket; -1 with `error` set.
int ConnectTcp(const std::string& host, int port, std::string& error);
bool SetNonBlocking(int fd);
// "address:port" of the socket's peer.
std::string PeerName(int fd);
// Whether the socket is bound to a loopback address (127.0.0.0/8, ::1).
bool IsLoopbackSocket(int fd);
// Whether the socket is bound to the wildcard address (0.0.0.0, ::).
bool IsWildcardSocket(int fd);
// An address of this machine that others can reach: the first IPv4 address of
// an interface that is up and not loopback; empty when there is none.
std::string ReachableAddress();
// Sends all bytes on a blocking socket; false when the peer is gone.
bool SendAll(int fd, const std::string& bytes);

}  // namespace vantrel::tools
