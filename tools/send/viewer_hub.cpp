#include "tools/send/viewer_hub.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/common/clock.h"
#include "tools/common/tcp.h"
#include "tools/common/video_message.h"

namespace vantrel::tools {

namespace {
// A connection that has not said hello by then is closed.
constexpr std::uint64_t kHelloTimeoutUs = 5000000;
// After a failed accept (descriptors or memory ran out) the listening socket
// stays readable; it is left out of poll this long instead of spinning on it.
constexpr std::uint64_t kAcceptPauseUs = 250000;

bool AcceptCanRecover(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}  // namespace

ViewerHub::ViewerHub(std::size_t maxQueuedBytes, Log log)
    : m_nMaxQueued(maxQueuedBytes), m_pfnLog(log) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_hWakeRead = fds[0];
        m_hWakeWrite = fds[1];
    }
}

ViewerHub::~ViewerHub() {
    CloseAll();
    if (m_hWakeRead >= 0) close(m_hWakeRead);
    if (m_hWakeWrite >= 0) close(m_hWakeWrite);
}

void ViewerHub::Wake() {
    if (m_hWakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(m_hWakeWrite, &byte, 1);
    }
}

void ViewerHub::Drop(Viewer& v, const std::string& reason) {
    if (v.dropReason.empty()) v.dropReason = reason;
}

void ViewerHub::Broadcast(int channelType, const char* data, std::uint32_t length) {
    const ParsedMessage m = ParseMessage(data, length);
    const std::string frame = MakeFrame(channelType, std::string_view(data, length));
    bool queued = false;
    {
        std::lock_guard lock(m_csViewers);
        m_Counters.bytes += length;
        if (m.kind == ParsedMessage::Kind::kFragment && m.index == 0) {
            ++m_Counters.frames;
            if (channelType == 13) ++m_Counters.keyFrames;
        }
        for (auto& [fd, v] : m_Viewers) {
            if (!v.joined || !v.dropReason.empty()) continue;
            // A new viewer starts at a screen-info message and then at the
            // first fragment of a key frame, never in the middle of a frame.
            if (!v.gotScreenInfo) {
                if (m.kind != ParsedMessage::Kind::kScreenInfo) continue;
                v.gotScreenInfo = true;
            } else if (!v.gotKeyFrame && m.kind == ParsedMessage::Kind::kFragment) {
                if (channelType != 13 || m.index != 0) continue;
                v.gotKeyFrame = true;
            }
            if (v.queue.size() + frame.size() > m_nMaxQueued) {
                Drop(v, std::to_string(v.queue.size()) + " bytes queued, it fell too far behind");
                queued = true;
                continue;
            }
            v.queue += frame;
            queued = true;
        }
    }
    if (queued) Wake();
}

void ViewerHub::Announce(const std::string& text, bool lasting) {
    const std::string frame = MakeFrame(kChannelSenderNote, text);
    {
        std::lock_guard lock(m_csViewers);
        m_strLastingNote = lasting ? text : std::string();
        for (auto& [fd, v] : m_Viewers)
            if (v.joined && v.dropReason.empty()) v.queue += frame;
    }
    Wake();
}

void ViewerHub::SetGreeting(const std::string& text) {
    std::lock_guard lock(m_csViewers);
    m_strGreeting = text.substr(0, kMaxNote);
}

ViewerHub::Counters ViewerHub::GetCounters() const {
    std::lock_guard lock(m_csViewers);
    Counters c = m_Counters;
    c.queuedBytes = 0;
    for (const auto& [fd, v] : m_Viewers) c.queuedBytes += v.queue.size();
    return c;
}

void ViewerHub::AcceptAll(int listenFd, std::vector<std::string>& lines) {
    for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (m_bAcceptFailing) lines.push_back("accepting viewers again");
            m_bAcceptFailing = false;
            std::lock_guard lock(m_csViewers);
            Viewer& v = m_Viewers[fd];
            v.fd = fd;
            v.name = PeerName(fd);
            v.acceptedUs = NowUs();
            v.queue = MakeHello(kRoleSender);
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (!m_bAcceptFailing)
            lines.push_back(std::string("cannot accept a viewer: ") + std::strerror(error) +
                            (AcceptCanRecover(error)
                                 ? "; new viewers wait until descriptors are free"
                                 : ""));
        m_bAcceptFailing = true;
        m_nAcceptPausedUntilUs = NowUs() + kAcceptPauseUs;
        return;
    }
}

bool ViewerHub::Poll(int listenFd, int timeoutMs) {
    std::vector<pollfd> fds;
    const bool acceptPaused = NowUs() < m_nAcceptPausedUntilUs;
    {
        std::lock_guard lock(m_csViewers);
        // A negative descriptor is skipped by poll.
        fds.push_back({acceptPaused ? -1 : listenFd, POLLIN, 0});
        fds.push_back({m_hWakeRead, POLLIN, 0});
        for (auto& [fd, v] : m_Viewers)
            fds.push_back({fd, static_cast<short>(POLLIN | (v.queue.empty() ? 0 : POLLOUT)), 0});
    }
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) {
        char scratch[256];
        while (read(m_hWakeRead, scratch, sizeof scratch) > 0) {
        }
    }
    std::vector<std::string> lines;
    if (fds[0].revents & POLLIN) AcceptAll(listenFd, lines);
    bool wantKeyFrame = false;
    {
        std::lock_guard lock(m_csViewers);
        const std::uint64_t now = NowUs();
        for (std::size_t i = 2; i < fds.size(); ++i) {
            auto it = m_Viewers.find(fds[i].fd);
            if (it == m_Viewers.end()) continue;
            Viewer& v = it->second;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[16384];
                const ssize_t n = recv(v.fd, buffer, sizeof buffer, 0);
                if (n == 0) {
                    Drop(v, v.joined ? "viewer left" : "closed before its hello");
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    Drop(v, std::string("connection failed: ") + std::strerror(errno));
                } else if (n > 0) {
                    v.reader.Feed(buffer, static_cast<std::size_t>(n));
                    int channel = 0;
                    std::string_view message;
                    for (;;) {
                        const auto r = v.reader.Next(channel, message);
                        if (r == FrameReader::Result::kError) {
                            Drop(v, "bad data (" + v.reader.Error() + ", at byte " +
                                        std::to_string(v.reader.ErrorOffset()) + ")");
                            break;
                        }
                        if (!v.joined && v.reader.HelloSeen()) {
                            v.joined = true;
                            wantKeyFrame = true;
                            if (!m_strGreeting.empty())
                                v.queue += MakeFrame(kChannelSenderNote, m_strGreeting);
                            if (!m_strLastingNote.empty())
                                v.queue += MakeFrame(kChannelSenderNote, m_strLastingNote);
                            lines.push_back("viewer " + v.name + " joined");
                        }
                        if (r == FrameReader::Result::kNeedMore) break;
                        wantKeyFrame = true;  // the only frame a viewer sends
                    }
                }
            }
            if (v.dropReason.empty() && !v.queue.empty() && (fds[i].revents & POLLOUT)) {
                const ssize_t n = send(v.fd, v.queue.data(), v.queue.size(), MSG_NOSIGNAL);
                if (n > 0)
                    v.queue.erase(0, static_cast<std::size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    Drop(v, std::string("send failed: ") + std::strerror(errno));
            }
            if (!v.joined && now - v.acceptedUs > kHelloTimeoutUs) Drop(v, "no hello within 5 s");
        }
        for (auto it = m_Viewers.begin(); it != m_Viewers.end();) {
            if (it->second.dropReason.empty()) {
                ++it;
                continue;
            }
            const Viewer& v = it->second;
            if (v.dropReason == "viewer left")
                lines.push_back("viewer " + v.name + " left");
            else
                lines.push_back((v.joined ? "dropping viewer " : "closing connection from ") +
                                v.name + ": " + v.dropReason);
            close(it->first);
            it = m_Viewers.erase(it);
        }
    }
    for (const auto& line : lines) m_pfnLog(line);
    return wantKeyFrame;
}

std::size_t ViewerHub::Viewers() const {
    std::lock_guard lock(m_csViewers);
    std::size_t n = 0;
    for (const auto& [fd, v] : m_Viewers) n += v.joined ? 1 : 0;
    return n;
}

void ViewerHub::CloseAll() {
    std::lock_guard lock(m_csViewers);
    for (auto& [fd, v] : m_Viewers) close(fd);
    m_Viewers.clear();
}

}  // namespace vantrel::tools
