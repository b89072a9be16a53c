/*
 * Gives the tools their process-wide plumbing: stop signals become a flag to poll, stderr lines
 * are kept from mixing, and TCP sockets are opened over IPv4. Status lines, notes and engine log
 * lines share one mutex and one flag that tells whether a rewritable line is on the terminal, so a
 * writer knows when to erase it first. ListenTcp and ConnectTcp both get address and socket from
 * OpenTcpSocket and hand the caller a descriptor to close.
 */
#include "tools/common/tool_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/h/RtLog.h"

namespace vantrel::tools {

namespace {
std::atomic<bool> g_stop{false};
std::mutex g_outputMutex;   // keeps the status line and other stderr lines apart
bool g_statusLive = false;  // Guarded by g_outputMutex.

// Runs in a signal handler, where printing or taking g_outputMutex could deadlock, so it only
// stores to the atomic flag. Nothing sets that flag back to false.
void OnStopSignal(int) {
    g_stop.store(true);
}

// The caller must hold g_outputMutex, which is not recursive. The carriage return goes to column 0
// and the escape sequence erases to the end of the line.
void ClearLiveLocked() {
    if (g_statusLive) {
        std::fputs("\r\033[K", stderr);
        g_statusLive = false;
    }
}

void EngineLogToStderr(void*, int level, const char* text) {
    std::lock_guard lock(g_outputMutex);
    ClearLiveLocked();
    std::fprintf(stderr, "[engine %d] %s\n", level, text);
}

void EngineLogDrop(void*, int, const char*) {}
}  // namespace

std::uint64_t NowUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void InstallStopSignals() {
    // With sa_flags zero there is no SA_RESTART, so a blocking call such as accept can fail with
    // EINTR and let its caller look at StopRequested.
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
    return g_stop.load();
}

void ShowEngineLog(bool show) {
    CRtLog::Instance()->SetSink(show ? EngineLogToStderr : EngineLogDrop, nullptr);
}

StatusLine::StatusLine(bool enabled, std::uint64_t plainIntervalUs)
    : m_enabled(enabled), m_tty(isatty(STDERR_FILENO) == 1), m_intervalUs(plainIntervalUs) {}

void StatusLine::Update(const std::string& text) {
    if (!m_enabled) return;
    std::lock_guard lock(g_outputMutex);
    if (m_tty) {
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        std::fflush(stderr);
        g_statusLive = true;
        m_live = true;
        return;
    }
    const std::uint64_t now = NowUs();
    // Zero means nothing was printed yet, so the first text goes out at once. With an interval of
    // 1000000, a text that comes 400000 us after the last printed one is dropped, not kept for
    // later.
    if (m_lastPlainUs != 0 && now - m_lastPlainUs < m_intervalUs) return;
    m_lastPlainUs = now;
    std::fprintf(stderr, "%s\n", text.c_str());
}

void StatusLine::Finish() {
    std::lock_guard lock(g_outputMutex);
    // Note or an engine line may have erased this line since the last Update. Then m_live is still
    // true but g_statusLive is false, and a newline would only leave an empty row.
    if (m_live && g_statusLive) {
        std::fputc('\n', stderr);
        g_statusLive = false;
    }
    m_live = false;
}

void Note(const char* program, const std::string& text) {
    std::lock_guard lock(g_outputMutex);
    ClearLiveLocked();
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
}

bool X11DisplayUsable(const std::string& display, std::string& error) {
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (!name || !*name) {
        error = "no X display: DISPLAY is not set";
        return false;
    }
    xcb_connection_t* c = xcb_connect(name, nullptr);
    // xcb_connect reports failure as a connection in an error state, and that object still has to
    // be released with xcb_disconnect.
    const bool ok = c && xcb_connection_has_error(c) == 0;
    if (c) xcb_disconnect(c);
    if (!ok) error = std::string("cannot open the X display '") + name + "'";
    return ok;
}

bool MakeFolder(const std::string& path, std::string& error) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    error = "cannot create the folder " + path;
    return false;
}

namespace {
bool Resolve(const std::string& host, int port, sockaddr_in& out, std::string& error) {
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    const std::string h = host == "localhost" ? "127.0.0.1" : host;
    // Dotted addresses and localhost end here without a resolver lookup; for other names the first
    // IPv4 result is taken.
    if (inet_pton(AF_INET, h.c_str(), &out.sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        error = "cannot resolve host '" + host + "'";
        return false;
    }
    out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// A TCP socket for host:port, with the address in `addr`; -1 with `error` set.
int OpenTcpSocket(const std::string& host, int port, sockaddr_in& addr, std::string& error) {
    if (!Resolve(host, port, addr, error)) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) error = std::string("socket: ") + std::strerror(errno);
    return fd;
}
}  // namespace

int ListenTcp(const std::string& host, int port, int& boundPort, std::string& error) {
    sockaddr_in addr;
    const int fd = OpenTcpSocket(host, port, addr, error);
    if (fd < 0) return -1;
    const int one = 1;
    // Must come before bind: it lets a restarted program take the port while old connections
    // linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        error =
            "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort = ntohs(addr.sin_port);
    return fd;
}

int ConnectTcp(const std::string& host, int port, std::string& error) {
    sockaddr_in addr;
    const int fd = OpenTcpSocket(host, port, addr, error);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error =
            "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    const int one = 1;
    // Turns off Nagle's algorithm so small messages leave at once. The result is ignored because a
    // failure costs only delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string PeerName(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Loops because send may take only a part: of 10 bytes it may take 4, and the next call starts at
// byte 4 with 6 left. On a non-blocking socket a full send buffer would also return false, as if
// the peer had left.
bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vantrel::tools
