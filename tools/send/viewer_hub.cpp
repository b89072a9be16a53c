/*
 * Sends one video stream to many viewers over non-blocking sockets. Broadcast and Announce only
 * append frames to the viewers' queues and wake the poll loop through a pipe; Poll accepts, reads,
 * sends and removes. On a TLS share a connection passes through peek and handshake before it is
 * open; it joins when its ViewerGate says so and gets video from the next screen info and key
 * frame on. Drop marks a viewer for removal at the end of a Poll round, while Refuse queues the
 * reason first so that it can still be sent. m_csViewers guards the viewers, notes and counters
 * and is not held while poll waits or lines are logged.
 */
#include "tools/send/viewer_hub.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// Only the wording of the log line depends on this; AcceptAll pauses after other lasting errors
// too.
bool AcceptCanRecover(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}  // namespace

ViewerHub::ViewerHub(std::size_t maxQueuedBytes, Log log, const ViewerTls* tls, Recovery recovery)
    : m_nMaxQueued(maxQueuedBytes),
      m_pfnLog(log),
      m_pTls(tls ? tls->context : nullptr),
      m_strToken(tls ? tls->token : std::string()),
      m_fnRecovery(std::move(recovery)) {
    int fds[2];
    // Both ends are non-blocking: Wake must not stall a broadcasting thread on a full pipe, and
    // Poll drains the read end until a read finds nothing.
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
        // A failed write on a full pipe loses nothing, because the bytes already in it will end
        // the next poll.
        [[maybe_unused]] const ssize_t n = write(m_hWakeWrite, &byte, 1);
    }
}

// True while a deadline is running that no descriptor event announces: the accept pause, a socket
// in m_Closing, or a viewer that is not joined, is refused or is marked for removal. Poll looks at
// the clock only around its wait, so with an endless timeout such a deadline could pass unnoticed.
bool ViewerHub::TimeLimitsRunning() const {
    if (NowUs() < m_nAcceptPausedUntilUs) return true;
    std::lock_guard lock(m_csViewers);
    if (!m_Closing.empty()) return true;
    for (const auto& [fd, v] : m_Viewers)
        if (!v.joined || !v.refusal.empty() || !v.dropReason.empty()) return true;
    return false;
}

// Only marks the viewer, so references and iterators of the callers stay valid; Poll erases it at
// the end of its round. The first reason wins, since later ones are mostly consequences of it.
void ViewerHub::Drop(Viewer& v, const std::string& reason) {
    if (v.dropReason.empty()) v.dropReason = reason;
}

void ViewerHub::Broadcast(int channelType, const char* data, std::uint32_t length) {
    const ParsedMessage m = ParseMessage(data, length);
    // Built once and before the lock is taken, then copied into the queue of each viewer that gets
    // it.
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
                // Only fragments wait for the key frame. Other messages pass as soon as the viewer
                // has its screen info.
                if (channelType != 13 || m.index != 0) continue;
                v.gotKeyFrame = true;
            }
            if (!v.refusal.empty()) continue;
            // The limit itself is still allowed: with a maximum of 1000 bytes and 900 queued, a
            // frame of 100 is taken and one of 101 drops the viewer.
            if (v.queue.size() + frame.size() > m_nMaxQueued) {
                DropBehind(v, "it fell too far behind (" + std::to_string(v.queue.size()) +
                                  " bytes queued) and was dropped");
                // The wake-up is needed here too, so that Poll sends the refusal and logs the
                // pending line.
                queued = true;
                continue;
            }
            Enqueue(v, frame);
            queued = true;
        }
    }
    if (queued) Wake();
}

void ViewerHub::Announce(const std::string& text, bool lasting) {
    const std::string frame = MakeFrame(kChannelSenderNote, text);
    {
        std::lock_guard lock(m_csViewers);
        // The lasting note is repeated to viewers that join later. A note that is not lasting
        // clears the earlier one, so newcomers are not told something outdated.
        m_strLastingNote = lasting ? text : std::string();
        for (auto& [fd, v] : m_Viewers)
            if (v.joined && v.dropReason.empty() && v.refusal.empty()) Enqueue(v, frame);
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
    // Summed up on request from the queues, so that no second running total has to be kept in step
    // with them.
    c.queuedBytes = 0;
    for (const auto& [fd, v] : m_Viewers) c.queuedBytes += v.queue.size();
    return c;
}

// Takes no lock itself: the caller must hold m_csViewers. On a plain share it returns 0, so the
// limit on waiting connections applies to TLS shares only. A dropped viewer that had not joined
// counts until Poll erases it.
std::size_t ViewerHub::WaitingTls() const {
    if (!m_pTls) return 0;
    std::size_t n = 0;
    for (const auto& [fd, v] : m_Viewers) n += v.joined ? 0 : 1;
    return n;
}

void ViewerHub::AcceptAll(int listenFd, std::vector<std::string>& lines) {
    for (;;) {
        {
            std::lock_guard lock(m_csViewers);
            // Checked before each accept, so that connections over the limit stay in the listen
            // backlog until a waiting one joins or is removed.
            if (WaitingTls() >= kMaxWaitingTls) return;
        }
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (m_bAcceptFailing) lines.push_back("accepting viewers again");
            m_bAcceptFailing = false;
            std::lock_guard lock(m_csViewers);
            Viewer& v = m_Viewers.try_emplace(fd, m_strToken).first->second;
            v.fd = fd;
            v.name = PeerName(fd);
            v.acceptedUs = NowUs();
            // Sent after the handshake on a TLS share.
            Enqueue(v, MakeHello(kRoleSender));
            if (m_pTls) {
                std::string why;
                v.tls = TlsSession::Open(*m_pTls, fd, why);
                // This viewer was not part of the current poll set, but the removal loop at the
                // end of Poll walks the whole map and closes it in the same round.
                if (!v.tls) Drop(v, why);
                v.phase = Phase::kPeek;
            }
            continue;
        }
        const int error = errno;
        // These errors concern a single connection or an interrupted call, so the next one in the
        // backlog is tried at once.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        // Logged once per run of failures. With a pause of 250 ms the accept is retried up to
        // about four times a second, and each retry would otherwise add a line.
        if (!m_bAcceptFailing)
            lines.push_back(
                std::string("cannot accept a viewer: ") + std::strerror(error) +
                (AcceptCanRecover(error) ? "; new viewers wait until descriptors are free" : ""));
        m_bAcceptFailing = true;
        m_nAcceptPausedUntilUs = NowUs() + kAcceptPauseUs;
        return;
    }
}

// The viewer stays connected until Transmit has emptied its queue or the time limit in Poll runs
// out. Only the first refusal counts, so the viewer gets a single reason.
void ViewerHub::Refuse(Viewer& v, const std::string& why) {
    if (!v.refusal.empty() || !v.dropReason.empty()) return;
    v.refusal = why;
    v.refusedUs = NowUs();
    Enqueue(v, MakeFrame(kChannelRefusal, why));
}

// Keeps the rule that Sent and DropBehind rely on: the sum of frameSizes minus headSent equals
// queue.size(). Anything that changes one of the three must change the others.
void ViewerHub::Enqueue(Viewer& v, std::string frame) {
    v.frameSizes.push_back(frame.size());
    v.queue += frame;
}

// Moves the frame bookkeeping along with the bytes. With frames of 100 and 50 bytes and 120 sent,
// the first is popped, headSent becomes 20 and 30 bytes remain in the queue.
void ViewerHub::Sent(Viewer& v, std::size_t bytes) {
    v.queue.erase(0, bytes);
    v.headSent += bytes;
    while (!v.frameSizes.empty() && v.headSent >= v.frameSizes.front()) {
        v.headSent -= v.frameSizes.front();
        v.frameSizes.pop_front();
    }
}

void ViewerHub::DropBehind(Viewer& v, const std::string& why) {
    // The rest of the frame in progress stays, so that the viewer reads the
    // reason at a frame's start.
    const std::size_t rest = v.frameSizes.empty() ? 0 : v.frameSizes.front() - v.headSent;
    v.queue.resize(std::min(rest, v.queue.size()));
    if (v.frameSizes.size() > 1) v.frameSizes.resize(1);
    Refuse(v, why);
    // Broadcast has no list of log lines at hand, and the lock is held here, so the line waits for
    // the next Poll.
    m_PendingLines.push_back("dropping viewer " + v.name + ": " + why);
}

void ViewerHub::Peek(Viewer& v) {
    // The first byte decides: a TLS record starts with its type (22 for the
    // handshake), a plain viewer with the 'V' of its hello. Only one byte is
    // looked at, so a peer that sends one and stalls is waited for on the
    // socket like any other.
    char first = 0;
    // MSG_PEEK leaves the byte in the socket, where the TLS handshake or the plain read needs to
    // find it again.
    const ssize_t n = recv(v.fd, &first, 1, MSG_PEEK);
    if (n == 0) {
        Drop(v, "closed before its TLS handshake");
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            Drop(v, std::string("connection failed: ") + std::strerror(errno));
        return;
    }
    if (first != MakeHello(kRoleViewer)[0]) {
        v.phase = Phase::kHandshake;
        Handshake(v);
        return;
    }
    // A plain viewer: told in its own framing, without TLS.
    v.tls.reset();
    v.phase = Phase::kOpen;
    Refuse(v,
           "this share needs TLS: join with the vantrel://... line vantrel-send printed "
           "(vantrel-view --join)");
}

void ViewerHub::Handshake(Viewer& v) {
    const TlsIo r = v.tls->Handshake();
    // Poll waits for exactly the direction stored here. If the session wants to read, asking for
    // POLLOUT as well would end every poll at once, as an idle socket is nearly always writable.
    v.wantsWrite = r == TlsIo::kWantWrite;
    if (r == TlsIo::kDone) {
        v.phase = Phase::kOpen;
        return;
    }
    if (r != TlsIo::kFailed) return;
    Drop(v, v.tls->CertificateRefusedByPeer()
                ? "it refused this sender's certificate (its line has another fingerprint)"
                : v.tls->Error());
}

// Runs with m_csViewers held. wantKeyFrame is only ever set to true, so one viewer cannot cancel
// the wish of another.
void ViewerHub::Receive(Viewer& v, std::vector<std::string>& lines, bool& wantKeyFrame) {
    char buffer[16384];
    // A TLS session is read until it has nothing left, a bounded number of
    // records a call so that one viewer cannot hold the others up.
    for (int round = 0; round < (v.tls ? 16 : 1) && v.dropReason.empty(); ++round) {
        std::size_t got = 0;
        bool closed = false;
        std::string failed;
        if (v.tls) {
            const TlsIo r = v.tls->Read(buffer, sizeof buffer, got);
            v.wantsWrite = r == TlsIo::kWantWrite;
            if (r == TlsIo::kWantRead || r == TlsIo::kWantWrite) return;
            closed = r == TlsIo::kClosed;
            if (r == TlsIo::kFailed) failed = v.tls->Error();
        } else {
            const ssize_t n = recv(v.fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            closed = n == 0;
            if (n < 0) failed = std::string("connection failed: ") + std::strerror(errno);
            if (n > 0) got = static_cast<std::size_t>(n);
        }
        if (closed || !failed.empty()) {
            // When a refused viewer hangs up, the refusal remains the reason rather than the
            // closed connection that followed from it.
            if (!v.refusal.empty())
                Drop(v, v.refusal);
            else if (closed)
                Drop(v, v.joined ? "viewer left"
                                 : (m_pTls ? "closed before its access token"
                                           : "closed before its hello"));
            else
                Drop(v, failed);
            return;
        }
        if (!v.refusal.empty()) continue;  // what a refused viewer still sends is ignored
        v.gate.Feed(buffer, got);
        for (bool more = true; more;) {
            switch (v.gate.Next()) {
                case ViewerGate::Step::kNeedMore:
                    more = false;
                    break;
                case ViewerGate::Step::kJoined:
                    v.joined = true;
                    // Broadcast withholds fragments from the newcomer until a key frame starts, so
                    // one is asked for right away.
                    wantKeyFrame = true;
                    if (!m_strGreeting.empty())
                        Enqueue(v, MakeFrame(kChannelSenderNote, m_strGreeting));
                    if (!m_strLastingNote.empty())
                        Enqueue(v, MakeFrame(kChannelSenderNote, m_strLastingNote));
                    lines.push_back("viewer " + v.name + " joined");
                    break;
                case ViewerGate::Step::kRequest:
                    wantKeyFrame = true;
                    break;
                case ViewerGate::Step::kRecovery: {
                    // Viewers share one stream, and a reference one of them
                    // confirmed may be missing at another: only the one
                    // viewer of a share recovers by reference; with several
                    // a request is answered with a key frame, and
                    // confirmations change nothing.
                    const RecoveryMessage& r = v.gate.Recovery();
                    // The viewer itself is among those counted, so 1 means there is no other. One
                    // that was refused for falling behind still counts until it is dropped.
                    const bool alone =
                        std::count_if(m_Viewers.begin(), m_Viewers.end(), [](const auto& other) {
                            return other.second.joined && other.second.dropReason.empty();
                        }) == 1;
                    // The callback is reached only for a lone viewer. It runs under m_csViewers,
                    // so a slow one holds up Broadcast.
                    const bool taken = m_fnRecovery && alone && m_fnRecovery(r);
                    if (r.kind == kRecoveryRequest) {
                        if (taken) {
                            ++m_Counters.recoveries;
                        } else {
                            ++m_Counters.recoveryKeyFrames;
                            wantKeyFrame = true;
                        }
                    }
                    break;
                }
                case ViewerGate::Step::kRefused:
                    // A wrong token is answered with a reason, so the connection stays open for
                    // it; broken framing below is dropped without a reply.
                    Refuse(v, v.gate.Reason());
                    more = false;
                    break;
                case ViewerGate::Step::kError:
                    Drop(v, v.gate.Reason());
                    more = false;
                    break;
            }
        }
    }
    // Bytes already taken into the session no longer make the socket readable, so the next Poll
    // must not wait for them.
    if (v.tls && v.tls->HasPending()) m_bMoreToRead = true;
}

void ViewerHub::Transmit(Viewer& v) {
    while (v.dropReason.empty() && !v.queue.empty()) {
        if (!v.tls) {
            const ssize_t n = send(v.fd, v.queue.data(), v.queue.size(), MSG_NOSIGNAL);
            if (n > 0)
                Sent(v, static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                Drop(v, std::string("send failed: ") + std::strerror(errno));
            break;  // once a wake-up, as the socket takes it
        }
        std::size_t written = 0;
        const TlsIo r = v.tls->Write(v.queue.data(), v.queue.size(), written);
        v.wantsWrite = r == TlsIo::kWantWrite;
        if (r == TlsIo::kDone) {
            Sent(v, written);
            continue;
        }
        if (r == TlsIo::kClosed)
            Drop(v, v.joined ? "viewer left" : "closed before its access token");
        if (r == TlsIo::kFailed) Drop(v, v.tls->Error());
        break;
    }
    // An empty queue means the socket or session has taken the refusal frame too, so the viewer
    // can now be removed.
    if (!v.refusal.empty() && v.queue.empty()) Drop(v, v.refusal);
}

void ViewerHub::Service(Viewer& v, short revents, std::vector<std::string>& lines,
                        bool& wantKeyFrame) {
    const bool readable = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    const bool writable = (revents & POLLOUT) != 0;
    if (v.phase == Phase::kPeek && readable) Peek(v);
    // Stored before Handshake runs, so it is still true when that call completes the handshake and
    // moves the phase to kOpen.
    const bool handshaking = v.phase == Phase::kHandshake;
    if (handshaking && (readable || writable)) Handshake(v);
    if (v.phase != Phase::kOpen || !v.dropReason.empty()) return;
    // Right after the handshake the session may hold the viewer's first
    // bytes, and the socket takes the hello.
    if (readable || handshaking || (writable && v.wantsWrite) || (v.tls && v.tls->HasPending()))
        Receive(v, lines, wantKeyFrame);
    // A TLS write is tried whenever something is queued, even without POLLOUT, since it may have
    // been waiting for incoming data. A plain viewer waits for a writable socket.
    if (writable || handshaking || (v.tls && !v.queue.empty())) Transmit(v);
}

// Runs one round and returns whether a key frame is wanted; a failed poll also gives false. The
// first three entries of fds have fixed places: listening socket, wake pipe, stop descriptor.
bool ViewerHub::Poll(int listenFd, int timeoutMs, int stopFd) {
    std::vector<pollfd> fds;
    const bool acceptPaused = NowUs() < m_nAcceptPausedUntilUs;
    {
        std::lock_guard lock(m_csViewers);
        const bool full = WaitingTls() >= kMaxWaitingTls;
        // A negative descriptor is skipped by poll.
        fds.push_back({acceptPaused || full ? -1 : listenFd, POLLIN, 0});
        fds.push_back({m_hWakeRead, POLLIN, 0});
        // Not a viewer's: the loop below finds no viewer of it.
        fds.push_back({stopFd, POLLIN, 0});
        for (const auto& [fd, deadline] : m_Closing) fds.push_back({fd, POLLIN, 0});
        for (auto& [fd, v] : m_Viewers) {
            short events = POLLIN;
            // In kPeek only POLLIN is asked for. The hello is already queued but may not be sent
            // yet, and POLLOUT would make poll return over and over.
            if (v.phase == Phase::kHandshake)
                events = v.wantsWrite ? POLLOUT : POLLIN;
            else if (v.phase == Phase::kOpen && (!v.queue.empty() || v.wantsWrite))
                events |= POLLOUT;
            fds.push_back({fd, events, 0});
        }
    }
    if (m_bMoreToRead) timeoutMs = 0;
    m_bMoreToRead = false;
    // After EINTR the round goes on with no events reported, so the time limits are still checked.
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) {
        char scratch[256];
        // A frame queued after the events above were chosen may have no POLLOUT set for its
        // viewer. Its wake byte ends this poll, and the next round asks for POLLOUT.
        while (read(m_hWakeRead, scratch, sizeof scratch) > 0) {
        }
    }
    std::vector<std::string> lines;
    // Accepting comes before any close in this round. Otherwise a new connection could be given
    // the number of a descriptor just closed, and the loop over fds would serve it with the old
    // one's events.
    if (fds[0].revents & POLLIN) AcceptAll(listenFd, lines);
    bool wantKeyFrame = false;
    {
        std::lock_guard lock(m_csViewers);
        lines.insert(lines.end(), m_PendingLines.begin(), m_PendingLines.end());
        m_PendingLines.clear();
        const std::uint64_t now = NowUs();
        for (auto it = m_Closing.begin(); it != m_Closing.end();) {
            char scratch[4096];
            ssize_t n;
            // Input is read and thrown away, because closing a TCP socket with unread data can
            // send a reset that destroys the refusal before the peer has read it.
            while ((n = recv(it->first, scratch, sizeof scratch, MSG_DONTWAIT)) > 0) {
            }
            const bool open = n < 0 && (errno == EAGAIN || errno == EINTR);
            if (open && now < it->second) {
                ++it;
                continue;
            }
            close(it->first);
            it = m_Closing.erase(it);
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            auto it = m_Viewers.find(fds[i].fd);
            if (it == m_Viewers.end()) continue;
            Viewer& v = it->second;
            if (v.dropReason.empty()) Service(v, fds[i].revents, lines, wantKeyFrame);
            // Service may have refused the viewer after now was read, so refusedUs can be later
            // than now. Adding on the right side avoids an unsigned subtraction that would wrap
            // and drop the viewer at once.
            if (!v.refusal.empty() && now > v.refusedUs + kHelloTimeoutUs) Drop(v, v.refusal);
            // Counted from the accept, even for a refused viewer: one refused 4 s after connecting
            // is dropped after about 5 s, not 9.
            if (!v.joined && now - v.acceptedUs > kHelloTimeoutUs)
                Drop(v, !v.refusal.empty() ? v.refusal
                        : m_pTls           ? "no TLS handshake and access token within 5 s"
                                           : "no hello within 5 s");
        }
        for (auto it = m_Viewers.begin(); it != m_Viewers.end();) {
            if (it->second.dropReason.empty()) {
                ++it;
                continue;
            }
            Viewer& v = it->second;
            // Compares with the text that Receive and Transmit pass to Drop, so the wording must
            // change in all three places together.
            if (v.dropReason == "viewer left")
                lines.push_back("viewer " + v.name + " left");
            else if (!v.refusal.empty() && v.joined) {
                // said when it was dropped
            } else if (!v.refusal.empty())
                lines.push_back("refusing connection from " + v.name + ": " + v.refusal);
            else
                lines.push_back((v.joined ? "dropping viewer " : "closing connection from ") +
                                v.name + ": " + v.dropReason);
            // Shutdown is called only after a finished handshake, and before the socket is shut
            // for writing or closed, while the session can still use it.
            if (v.tls && v.phase == Phase::kOpen) v.tls->Shutdown();
            v.tls.reset();
            if (!v.refusal.empty()) {
                // The reason is in the socket's send buffer: shut for writing
                // (a clean end of stream after it), closed once the peer has
                // closed too.
                shutdown(it->first, SHUT_WR);
                m_Closing.emplace_back(it->first, now + kHelloTimeoutUs);
            } else {
                close(it->first);
            }
            it = m_Viewers.erase(it);
        }
    }
    // Logged after the lock is released, so a slow log does not hold up Broadcast.
    for (const auto& line : lines) m_pfnLog(line);
    return wantKeyFrame;
}

std::size_t ViewerHub::Viewers() const {
    std::lock_guard lock(m_csViewers);
    std::size_t n = 0;
    for (const auto& [fd, v] : m_Viewers) n += v.joined ? 1 : 0;
    return n;
}

// Closes at once: queued frames are discarded, sockets in m_Closing do not get the rest of their 5
// s, and nothing is logged. The wake pipe stays open until the destructor.
void ViewerHub::CloseAll() {
    std::lock_guard lock(m_csViewers);
    for (auto& [fd, v] : m_Viewers) {
        if (v.tls && v.phase == Phase::kOpen) v.tls->Shutdown();
        v.tls.reset();
        close(fd);
    }
    m_Viewers.clear();
    for (const auto& [fd, deadline] : m_Closing) close(fd);
    m_Closing.clear();
}

}  // namespace vantrel::tools
