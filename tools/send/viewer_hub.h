#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/common/wire_framing.h"

// The sender's side of the viewers' TCP connections. The engine's sink hands
// every message to Broadcast (capture thread, and the main thread for a
// key-frame request); the main thread does all socket work in Poll. Each
// viewer has its own bounded queue, so a slow viewer only ever hurts itself:
// one that falls more than `maxQueuedBytes` behind is dropped.
namespace vantrel::tools {

class ViewerHub {
public:
    // `log` receives one line per event (viewer joined, left, dropped, refused).
    using Log = void (*)(const std::string& line);
    ViewerHub(std::size_t maxQueuedBytes, Log log);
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
    bool Poll(int listenFd, int timeoutMs);
    std::size_t Viewers() const;
    // Any thread: what the engine handed out, and the bytes waiting in the
    // viewers' queues now.
    struct Counters {
        std::uint64_t frames = 0, keyFrames = 0, bytes = 0, queuedBytes = 0;
    };
    Counters GetCounters() const;
    // Closes every connection.
    void CloseAll();

private:
    struct Viewer {
        int fd = -1;
        std::string name;
        FrameReader reader{Peer::kViewer};
        std::string queue;  // bytes still to send
        std::uint64_t acceptedUs = 0;
        bool joined = false;         // hello received
        bool gotScreenInfo = false;  // messages flow from a screen-info message on
        bool gotKeyFrame = false;    // ... and from the start of a key frame
        std::string dropReason;      // set: close at the next Poll
    };
    void Drop(Viewer& v, const std::string& reason);
    void Wake();
    // Accepts until the queue is empty; on a failure that waiting can mend
    // (no descriptors, no memory) pauses accepting for kAcceptPauseUs.
    void AcceptAll(int listenFd, std::vector<std::string>& lines);

    const std::size_t m_nMaxQueued;
    Log m_pfnLog;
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
