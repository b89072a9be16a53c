#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/tls.h"
#include "tools/common/wire_framing.h"
#include "tools/send/viewer_gate.h"

// The sender's side of the viewers' TCP connections. The engine's sink hands
// every message to Broadcast (capture thread, and the main thread for a
// key-frame request); the main thread does all socket work in Poll. Each
// viewer has its own bounded queue, so a slow viewer only ever hurts itself:
// one that falls more than `maxQueuedBytes` behind is dropped.
//
// On a TLS share every connection first does its TLS handshake and sends its
// hello and the access token; only then does it join and get engine
// messages. A connection that has not joined within 5 s is closed, and at most
// kMaxWaitingTls of them wait at once (the rest wait in the kernel's accept
// queue), so slow or hostile clients cost the viewers nothing. A wrong token
// or a plain connection is told why (kChannelRefusal) and closed.
namespace vantrel::tools {

// TLS for the viewers' connections; the hub does not own the context.
struct ViewerTls {
    TlsContext* context = nullptr;
    std::string token;  // what a viewer must send, kMinTokenSize.. characters
};

class ViewerHub {
public:
    // `log` receives one line per event (viewer joined, left, dropped, refused).
    using Log = void (*)(const std::string& line);
    // `tls` null: plain TCP, as on a loopback address.
    // Takes a viewer's recovery feedback while it is the only viewer (Poll's
    // thread, under the hub's lock); false: refused, and a request then asks
    // for a key frame. Null: every request asks for a key frame.
    using Recovery = std::function<bool(const RecoveryMessage& message)>;
    ViewerHub(std::size_t maxQueuedBytes, Log log, const ViewerTls* tls = nullptr,
              Recovery recovery = nullptr);
    // Connections that may wait for their handshake and token at once.
    static constexpr std::size_t kMaxWaitingTls = 32;
    ~ViewerHub();
    ViewerHub(const ViewerHub&) = delete;
    ViewerHub& operator=(const ViewerHub&) = delete;

    // Any thread.
    void Broadcast(int channelType, const char* data, std::uint32_t length);
    // Any thread: sends `text` (1..kMaxNote bytes) to every viewer as a
    // sender note. A `lasting` note is also sent to each viewer that joins
    // later, until the next Announce.
    void Announce(const std::string& text, bool lasting);
    // Any thread: a note (1..kMaxNote bytes) every viewer gets first when it
    // joins, before a lasting note: what is shared.
    void SetGreeting(const std::string& text);

    // Main thread: accepts on `listenFd`, reads and writes the viewers' sockets
    // for up to `timeoutMs`. Returns true when a viewer joined or asked for a
    // key frame since the last call (the caller then calls
    // VEShareRequestIFrame, so the viewer gets the format and a key frame).
    // A negative timeout waits until something happens: a connection, data,
    // a Broadcast, an Announce, a Wake or `stopFd` (if not -1) turning
    // readable.
    bool Poll(int listenFd, int timeoutMs, int stopFd = -1);
    // Any thread: ends a Poll under way, or makes the next one return at once.
    void Wake();
    // Main thread: whether some connection has a time limit running (a
    // handshake, a hello or a closing viewer) or accepting is paused, which
    // Poll checks only when it runs: then wait no longer than
    // kTimeLimitCheckMs.
    bool TimeLimitsRunning() const;
    static constexpr int kTimeLimitCheckMs = 250;
    std::size_t Viewers() const;
    // Any thread: what the engine handed out, and the bytes waiting in the
    // viewers' queues now.
    struct Counters {
        std::uint64_t frames = 0, keyFrames = 0, bytes = 0, queuedBytes = 0;
        // Recovery requests taken by reference, and those answered with a key frame.
        std::uint64_t recoveries = 0, recoveryKeyFrames = 0;
    };
    Counters GetCounters() const;
    // Closes every connection.
    void CloseAll();

private:
    enum class Phase {
        kOpen,       // plain, or TLS after the handshake
        kPeek,       // TLS share: a TLS client, or a plain one to refuse?
        kHandshake,  // TLS handshake under way
    };
    struct Viewer {
        explicit Viewer(std::string token) : gate(std::move(token)) {}
        int fd = -1;
        std::string name;
        ViewerGate gate;
        std::unique_ptr<TlsSession> tls;  // null: plain
        Phase phase = Phase::kOpen;
        bool wantsWrite = false;      // the TLS session waits for the socket to be writable
        std::string refusal;          // set: told why, closed once the queue is sent
        std::uint64_t refusedUs = 0;  // when; closed anyway kHelloTimeoutUs later
        std::string queue;            // bytes still to send, whole frames but for the first
        // The sizes of the frames in `queue`, and how much of the first one was
        // sent before `queue` began: a viewer dropped for falling behind is
        // cut at a frame's end and told why.
        std::deque<std::size_t> frameSizes;
        std::size_t headSent = 0;
        std::uint64_t acceptedUs = 0;
        bool joined = false;         // hello received
        bool gotScreenInfo = false;  // messages flow from a screen-info message on
        bool gotKeyFrame = false;    // ... and from the start of a key frame
        std::string dropReason;      // set: close at the next Poll
    };
    void Drop(Viewer& v, const std::string& reason);
    void Refuse(Viewer& v, const std::string& why);
    static void Enqueue(Viewer& v, std::string frame);
    static void Sent(Viewer& v, std::size_t bytes);
    // Drops what `v` has not begun to receive and ends its connection with
    // the reason on kChannelRefusal, after the frame in progress.
    void DropBehind(Viewer& v, const std::string& why);  // m_csViewers held
    // The socket work of one viewer, by the phase it is in. `revents` from poll.
    void Service(Viewer& v, short revents, std::vector<std::string>& lines, bool& wantKeyFrame);
    void Peek(Viewer& v);
    void Handshake(Viewer& v);
    void Receive(Viewer& v, std::vector<std::string>& lines, bool& wantKeyFrame);
    void Transmit(Viewer& v);
    std::size_t WaitingTls() const;  // Guarded by m_csViewers (held by the caller).
    // Accepts until the queue is empty; on a failure that waiting can mend
    // (no descriptors, no memory) pauses accepting for kAcceptPauseUs.
    void AcceptAll(int listenFd, std::vector<std::string>& lines);

    const std::size_t m_nMaxQueued;
    Log m_pfnLog;
    std::vector<std::string> m_PendingLines;  // Guarded by m_csViewers.
    // Refused or dropped peers whose connection was shut for writing: kept
    // until they close it (or a time-out), so that closing with bytes they sent
    // unread cannot reset the connection before they read why. Socket and
    // deadline. Guarded by m_csViewers.
    std::vector<std::pair<int, std::uint64_t>> m_Closing;
    TlsContext* const m_pTls;      // null: plain
    const std::string m_strToken;  // with m_pTls
    const Recovery m_fnRecovery;   // null: requests ask for key frames
    // Main thread only: a TLS session holds bytes already read; poll at once.
    bool m_bMoreToRead = false;
    int m_hWakeRead = -1, m_hWakeWrite = -1;
    // Main thread only: accepting is paused until then after a failed accept;
    // the failure was logged once and is not logged again until an accept
    // succeeds.
    std::uint64_t m_nAcceptPausedUntilUs = 0;
    bool m_bAcceptFailing = false;
    mutable std::mutex m_csViewers;
    std::map<int, Viewer> m_Viewers;  // by socket; Guarded by m_csViewers.
    std::string m_strLastingNote;     // Guarded by m_csViewers.
    std::string m_strGreeting;        // Guarded by m_csViewers.
    Counters m_Counters;              // queuedBytes unused; Guarded by m_csViewers.
};

}  // namespace vantrel::tools
