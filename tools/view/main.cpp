// vantrel-view: the viewing side of a session over TCP. Connects to a
// vantrel-send, feeds every message to the viewing engine and shows the shared
// screen in a window, or writes PNG snapshots when headless.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "browse/IVideoEngineBrowse.h"
#include "browse/browse_recovery.h"
#include "browse/browse_settings.h"
#include "protocol/fragment_assembler.h"
#include "tools/common/capture_watch.h"
#include "tools/common/clock.h"
#include "tools/common/console.h"
#include "tools/common/engine_sinks.h"
#include "tools/common/options.h"
#include "tools/common/output_folder.h"
#include "tools/common/picture.h"
#include "tools/common/recovery_feedback.h"
#include "tools/common/share_line.h"
#include "tools/common/stop_signals.h"
#include "tools/common/tcp.h"
#include "tools/common/tls.h"
#include "tools/common/video_message.h"
#include "tools/common/wire_framing.h"
#include "tools/view/playback.h"
#include "tools/view/view_window.h"

using namespace vantrel::tools;

namespace {

constexpr const char* kProgram = "vantrel-view";
// With --wait, how often a connection to the sender is tried.
constexpr std::uint64_t kRetryIntervalUs = 500000;
// A peer that has not sent its hello by then is not a vantrel-send.
constexpr std::uint64_t kHelloTimeoutUs = 5000000;
// A TLS share's handshake, hello and token take at most this long.
constexpr std::uint64_t kTlsSetupUs = 5000000;
// Over TCP nothing is lost on the way: a recovery request is repeated only
// after this without a picture (the sender may have missed the frame named).
constexpr std::uint64_t kRecoveryRepeatUs = 500000;
// With --play, how long the viewer goes on after the last record, so that the
// engine decodes and shows the last picture.
constexpr std::uint64_t kPlayTailUs = 500000;

struct Settings {
    std::string connect = "127.0.0.1:7878";
    std::string join;
    std::string png;
    std::string play;        // a recording to show instead of a sender
    std::string pictureLog;  // a line per picture shown; "-": standard output
    int every = 1, count = 0;
    double duration = 0;
    bool window = false, noWindow = false, quiet = false, log = false, wait = false;
    int maxFps = 10;
};

Settings ParseSettings(int argc, char** argv) {
    Settings s;
    Options o(kProgram,
              "Shows the screen that a vantrel-send shares: in a window when a display is\n"
              "there, or as PNG snapshots (--png) when headless. In the window: 1 shows the\n"
              "picture pixel for pixel (arrow keys or dragging pan), f fits it, q or Esc quits.");
    o.String("connect", &s.connect, "ADDR:PORT",
             "a sender sharing plain TCP on a loopback address (default 127.0.0.1:7878)");
    o.String("join", &s.join, "FILE",
             "a TLS share: the vantrel://... line vantrel-send printed, read from FILE "
             "('-': standard input, paste it; default: $VANTREL_JOIN when set)");
    o.Switch("wait", &s.wait, "wait for the sender to answer, and reconnect when it restarts");
    o.String("play", &s.play, "FILE",
             "show a recording (vantrel-send --record FILE.vtr) at its recorded pace, then exit");
    o.String("png", &s.png, "DIR", "write decoded pictures as PNGs into DIR");
    o.Int("every", &s.every, 1, 1000000,
          "with --png, the first decoded picture and then every Nth (default 1)");
    o.Int("count", &s.count, 0, 1000000,
          "with --png, stop after N snapshots (default 0: no limit)");
    o.String("picture-log", &s.pictureLog, "FILE",
             "write a line per picture shown into FILE ('-': standard output), flushed as "
             "the picture is taken: the steady clock in microseconds (CLOCK_MONOTONIC on "
             "Linux), the picture's number from 1 and its size, e.g. '81234567 42 1920x1080'");
    o.Double("duration", &s.duration, 0, 1e6, "seconds to run; 0 until the sender stops (default)");
    o.Switch("window", &s.window, "open a window also with --png");
    o.Switch("no-window", &s.noWindow, "never open a window");
    o.Switch("quiet", &s.quiet, "no status line");
    o.Switch("log", &s.log, "show the engine's log lines");
    o.Int("max-fps", &s.maxFps, 0, 1000,
          "most pictures shown a second (default 10; 0: every decoded picture)");
    o.ParseOrExit(argc, argv);
    if (s.window && s.noWindow) o.ExitBadUsage("--window and --no-window exclude each other");
    if (s.connect.rfind("vantrel://", 0) == 0)
        o.ExitBadUsage(
            "--connect takes ADDR:PORT; the vantrel://... line holds the access token, "
            "which others could read on the command line: use --join - and paste it, "
            "--join FILE, or $VANTREL_JOIN");
    if (!s.join.empty() && o.Given("connect"))
        o.ExitBadUsage("--connect and --join exclude each other");
    if (s.join.empty() && !o.Given("connect")) {
        const char* line = std::getenv(kJoinVariable);
        if (line && *line) s.join = std::string("$") + kJoinVariable;
    }
    if (o.Given("play") && (o.Given("connect") || s.wait))
        o.ExitBadUsage("--play shows a recording; it cannot be combined with --connect or --wait");
    return s;
}

// Where the viewer connects to.
struct SenderAddress {
    std::string host;
    int port = 0;
    // A TLS share: the token the viewer sends and the certificate it pins.
    std::string token, fingerprint;
    std::string Name() const {
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
               std::to_string(port);
    }
};

// How the viewer shows what it receives, decided from the settings and the
// environment before anything starts.
struct Outputs {
    bool window = false;  // a window on the display
    bool pngs = false;    // snapshots into Settings::png
    // Settings::pictureLog, open; stdout for "-". Owned by main; null: none.
    std::FILE* pictureLog = nullptr;
};

// Checks the settings against the environment and prepares the PNG folder.
// Returns 0, or the exit code after a note saying why not.
int DecideOutputs(const Settings& s, Outputs& out) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool haveDisplay = (display && *display) || (wayland && *wayland);
    const bool wantWindow = !s.noWindow && (s.window || s.png.empty());
    if (wantWindow && !haveDisplay && s.png.empty()) {
        Note(kProgram, "no display (DISPLAY is not set); use --png DIR to write snapshots");
        return 2;
    }
    std::string why;
    if (!s.png.empty() && !MakeFolder(s.png, why)) {
        Note(kProgram, why);
        return 2;
    }
    if (s.pictureLog == "-") {
        out.pictureLog = stdout;
    } else if (!s.pictureLog.empty() && !(out.pictureLog = CreateOutputFile(s.pictureLog))) {
        Note(kProgram, "--picture-log " + s.pictureLog + ": " + std::strerror(errno));
        return 2;
    }
    out.window = wantWindow && haveDisplay;
    out.pngs = !s.png.empty();
    return 0;
}

// One connection to the sender: its socket and the parsing of what it sends.
struct Connection {
    explicit Connection(int socket)
        : fd(socket),
          assembler(vantrel::protocol::CFragmentAssembler::Order::kInOrder,
                    [this](const std::string&) { lossSeen = true; }) {}
    ~Connection() {
        if (tls) tls->Shutdown();
        tls.reset();
        close(fd);
    }
    const std::uint64_t connectedUs = NowUs();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // All of `bytes`, within kTlsSetupUs on a TLS share; false when the
    // connection failed.
    bool Send(const std::string& bytes) {
        if (!tls) return SendAll(fd, bytes);
        const std::uint64_t deadline = NowUs() + kTlsSetupUs;
        for (std::size_t at = 0; at < bytes.size();) {
            std::size_t written = 0;
            const TlsIo r = tls->Write(bytes.data() + at, bytes.size() - at, written);
            if (r == TlsIo::kDone) {
                at += written;
                continue;
            }
            if ((r != TlsIo::kWantRead && r != TlsIo::kWantWrite) || NowUs() > deadline)
                return false;
            pollfd p{fd, static_cast<short>(r == TlsIo::kWantRead ? POLLIN : POLLOUT), 0};
            poll(&p, 1, 100);
        }
        return true;
    }

    int fd;
    std::unique_ptr<TlsContext> context;  // with tls
    std::unique_ptr<TlsSession> tls;      // null: plain TCP
    FrameReader reader{Peer::kSender};
    // Loss shows up as a broken frame; the viewer then asks for a key frame,
    // as a client would send a loss report.
    bool lossSeen = false;
    vantrel::protocol::CFragmentAssembler assembler;
    // Recovery by reference: what the engine has for the sender goes back on
    // kChannelRecovery. Once the sender's frames are marked for it (the
    // engine confirmed one), a loss asks for recovery instead of a key frame.
    RecoveryFeedbackPump recovery{kRecoveryRepeatUs};
};

// Pictures per second over the last two seconds.
class PictureRate {
public:
    void Add(std::uint64_t now) { m_Times.push_back(now); }
    double PerSecond(std::uint64_t now) {
        while (!m_Times.empty() && now - m_Times.front() > 2000000) m_Times.pop_front();
        return static_cast<double>(m_Times.size()) / 2.0;
    }

private:
    std::deque<std::uint64_t> m_Times;
};

// One viewing session: connects (and with --wait reconnects) to the sender,
// feeds what it sends to the viewing engine and shows or writes the decoded
// pictures. Begin, Run and End on the main thread, in that order; the engine's
// render thread calls only the picture sink. The window, when there is one,
// belongs to the caller and outlives the viewer.
class Viewer {
public:
    Viewer(const Settings& settings, const SenderAddress& peer, const Outputs& outputs,
           IVideoEngineBrowse* browse, ViewWindow* window, CRecordingPlayer* player)
        : m_Settings(settings),
          m_pPlayer(player),
          m_Peer(peer),
          m_Outputs(outputs),
          m_pBrowse(browse),
          m_pWindow(window),
          // Only the newest picture matters to a viewer.
          m_Sink(browse, 1),
          m_Status(!settings.quiet) {}

    // Starts the viewing engine. false, with a note, when it does not start.
    bool Begin() {
        const int result = m_pBrowse->VEBrowseBegin(1, &m_Sink);
        if (result != 0) {
            const EngineFailure failure = LastEngineFailure();
            Note(kProgram, "the viewing engine did not start (" + std::to_string(result) + ")" +
                               (failure.text.empty() ? std::string() : ": " + failure.text));
            return false;
        }
        m_nStartUs = NowUs();
        return true;
    }

    // Until a stop signal, the window closing, the end of --duration or
    // --count, or the end of the connection (without --wait).
    void Run() {
        while (!StopRequested()) {
            const std::uint64_t now = NowUs();
            if (m_Settings.duration > 0 && now - m_nStartUs >= m_Settings.duration * 1e6) break;
            if (m_Outputs.window && !m_pWindow->Pump()) break;
            if (m_pPlayer) {
                Play(now);
            } else {
                if (!m_Connection) Connect(now);
                if (m_Connection) Receive();
                if (m_Connection) SendRecoveryFeedback(NowUs());
                if (m_Connection && !m_bDone) CheckHello(NowUs());
            }
            if (m_bDone) break;
            TakePicture();
            if (m_bDone) break;
            const std::uint64_t after = NowUs();
            if (after - m_nLastStatusUs >= 500000) {
                UpdateStatus(after);
                m_nLastStatusUs = after;
            }
        }
    }

    // Ends the engine and the connection; the exit code, after the note that
    // says why the session ended.
    int End() {
        m_Status.Finish();
        m_pBrowse->VEBrowseEnd();
        m_Connection.reset();
        if (!m_strEnding.empty() && (!m_Settings.quiet || m_nResult != 0))
            Note(kProgram, m_strEnding);
        return m_nResult;
    }

private:
    // Ends the session with `why` as its last note and `result` as exit code.
    void Finish(const std::string& why, int result) {
        m_strEnding = why;
        m_nResult = result;
        m_bDone = true;
    }

    // A connection attempt, at most every kRetryIntervalUs.
    void Connect(std::uint64_t now) {
        if (m_nLastTryUs != 0 && now - m_nLastTryUs < kRetryIntervalUs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        m_nLastTryUs = now;
        std::string why;
        const int fd = ConnectTcp(m_Peer.host, m_Peer.port, why);
        if (fd >= 0) {
            auto connection = std::make_unique<Connection>(fd);
            if (!m_Peer.token.empty() && !StartTls(*connection, why)) {
                if (m_bDone) return;
            } else if (!connection->Send(MakeHello(kRoleViewer) +
                                         (m_Peer.token.empty()
                                              ? std::string()
                                              : MakeFrame(kChannelAccessToken, m_Peer.token)))) {
                why = "the connection to " + m_Peer.Name() + " failed at once";
            } else {
                m_Connection = std::move(connection);
                m_strSenderNote.clear();
                if (m_bEverConnected && !m_Settings.quiet)
                    Note(kProgram, "connected again to " + m_Peer.Name());
                m_bEverConnected = true;
                m_strLastConnectError.clear();
                return;
            }
        }
        if (!m_Settings.wait) {
            Finish(why + (fd >= 0 || m_bEverConnected
                              ? ""
                              : " (is vantrel-send running? --wait waits for it)"),
                   1);
            return;
        }
        if (why != m_strLastConnectError && !m_Settings.quiet)
            Note(kProgram, why + "; trying again");
        m_strLastConnectError = why;
    }

    // A peer that accepted the connection but has said nothing a sender says
    // within kHelloTimeoutUs is given up on, with or without --wait.
    void CheckHello(std::uint64_t now) {
        if (m_Connection->reader.HelloSeen() || now - m_Connection->connectedUs < kHelloTimeoutUs)
            return;
        m_Connection.reset();
        Finish(m_Peer.Name() +
                   " accepted the connection but sent no hello within 5 s; is it a "
                   "vantrel-send?",
               1);
    }

    // The TLS handshake on a new connection, within kTlsSetupUs. false with
    // `why` set; a certificate other than the pinned one ends the session.
    bool StartTls(Connection& c, std::string& why) {
        SetNonBlocking(c.fd);
        c.context = TlsContext::NewClient(m_Peer.fingerprint, why);
        if (c.context) c.tls = TlsSession::Open(*c.context, c.fd, why);
        if (!c.tls) return false;
        const std::uint64_t deadline = NowUs() + kTlsSetupUs;
        for (;;) {
            const TlsIo r = c.tls->Handshake();
            if (r == TlsIo::kDone) return true;
            if (r == TlsIo::kFailed) break;
            if (StopRequested()) {
                Finish("stopped", 0);
                return false;
            }
            if (NowUs() > deadline) {
                why = "the sender at " + m_Peer.Name() +
                      " did not finish the TLS handshake within 5 s";
                return false;
            }
            pollfd p{c.fd, static_cast<short>(r == TlsIo::kWantRead ? POLLIN : POLLOUT), 0};
            poll(&p, 1, 100);
        }
        if (c.tls->FingerprintRefused()) {
            Finish("refusing the sender at " + m_Peer.Name() +
                       ": its certificate's fingerprint is sha256:" + c.tls->PeerFingerprint() +
                       ", not the sha256:" + m_Peer.fingerprint +
                       " of the line (another machine, or a sender restarted with a new "
                       "certificate: paste its new line)",
                   1);
            return false;
        }
        why = "the TLS handshake with " + m_Peer.Name() + " failed (" + c.tls->Error() +
              "; a plain vantrel-send on a loopback address takes --connect ADDR:PORT)";
        return false;
    }

    // Reads what the sender sent within 20 ms and handles its frames; a lost
    // connection ends the session or, with --wait, waits for the sender.
    void Receive() {
        pollfd p{m_Connection->fd, POLLIN, 0};
        TlsSession* tls = m_Connection->tls.get();
        if (!(tls && tls->HasPending()) && poll(&p, 1, 20) <= 0) return;
        char buffer[65536];
        ssize_t n = 0;
        std::string lost;
        if (tls) {
            std::size_t got = 0;
            const TlsIo r = tls->Read(buffer, sizeof buffer, got);
            if (r == TlsIo::kWantRead || r == TlsIo::kWantWrite) return;
            n = static_cast<ssize_t>(got);
            if (r == TlsIo::kFailed)
                lost = "the connection to " + m_Peer.Name() + " failed: " + tls->Error();
        } else {
            n = recv(m_Connection->fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                lost = "the connection to " + m_Peer.Name() + " failed: " + std::strerror(errno);
        }
        if (n == 0 && lost.empty()) lost = "the sender closed the connection";
        if (n > 0) {
            m_nBytes += static_cast<std::uint64_t>(n);
            m_Connection->reader.Feed(buffer, static_cast<std::size_t>(n));
            if (!HandleFrames()) return;
            if (m_Connection->lossSeen) {
                m_Connection->lossSeen = false;
                if (m_Connection->recovery.Confirmations() == 0)
                    m_Connection->Send(MakeFrame(kChannelKeyFrameRequest, {}));
            }
        }
        if (lost.empty()) return;
        m_Connection.reset();
        if (!m_Settings.wait) {
            // A sender that ended because its source went away is an error too.
            Finish(lost, lost.rfind("the sender closed", 0) == 0 && !m_bSourceLostNote ? 0 : 1);
            return;
        }
        if (!m_Settings.quiet) Note(kProgram, lost + "; waiting for the sender to come back");
        m_nLastTryUs = NowUs();
    }

    // --play: hands the engine every record that is due, then waits up to 20 ms
    // for the next one; the end of the file ends the session (exit 0) once the
    // last picture had time to show, a broken file ends it with exit 1.
    void Play(std::uint64_t now) {
        if (m_nPlayEndUs != 0) {
            if (now - m_nPlayEndUs >= kPlayTailUs)
                Finish(m_strPlayEnding, m_nPlayResult);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        Record record;
        for (;;) {
            const CRecordingPlayer::Result r = m_pPlayer->Next(NowUs(), record);
            if (r == CRecordingPlayer::Result::kRecord) {
                m_nBytes += record.message.size();
                if (record.channelType == kChannelSenderNote) {
                    ShowSenderNote(record.message);
                    continue;
                }
                m_pBrowse->OnData(record.message.data(),
                                  static_cast<std::uint32_t>(record.message.size()),
                                  record.channelType);
                continue;
            }
            if (r == CRecordingPlayer::Result::kWaiting) {
                const std::uint64_t waitUs = std::min<std::uint64_t>(m_pPlayer->WaitUs(), 20000);
                std::this_thread::sleep_for(std::chrono::microseconds(waitUs));
                return;
            }
            m_nPlayEndUs = NowUs();
            char played[32];
            std::snprintf(played, sizeof played, "%.1f s",
                          static_cast<double>(m_pPlayer->PlayedUs()) / 1e6);
            m_strPlayEnding = r == CRecordingPlayer::Result::kEnd
                                  ? "end of the recording " + m_Settings.play + " (" + played + ")"
                                  : m_pPlayer->Error();
            m_nPlayResult = r == CRecordingPlayer::Result::kEnd ? 0 : 1;
            return;
        }
    }

    // Every complete frame read so far: sender notes are shown, the rest goes
    // to the engine. false when the stream broke (the session ends).
    bool HandleFrames() {
        FrameReader& reader = m_Connection->reader;
        int channel = 0;
        std::string_view message;
        FrameReader::Result r;
        while ((r = reader.Next(channel, message)) == FrameReader::Result::kFrame) {
            if (channel == kChannelSenderNote) {
                ShowSenderNote(message);
                continue;
            }
            if (channel == kChannelRefusal) {
                Finish("the sender at " + m_Peer.Name() +
                           " refused this viewer: " + PrintableNote(message),
                       1);
                return false;
            }
            const auto length = static_cast<std::uint32_t>(message.size());
            const ParsedMessage m = ParseMessage(message.data(), length);
            if (m.kind == ParsedMessage::Kind::kScreenInfo)
                m_Connection->assembler.ExpectNewFrame();
            vantrel::protocol::AssembledFrame frame;  // only loss counts here
            if (m.kind == ParsedMessage::Kind::kFragment)
                m_Connection->assembler.Add(message.data(), length, channel, frame);
            m_pBrowse->OnData(message.data(), length, channel);
        }
        if (r != FrameReader::Result::kError) return true;
        Finish("closing the connection to " + m_Peer.Name() + ": " + reader.Error() + " (at byte " +
                   std::to_string(reader.ErrorOffset()) + ")",
               1);
        return false;
    }

    // Text from the peer: shown, so only printable ASCII.
    void ShowSenderNote(std::string_view message) {
        m_strSenderNote = PrintableNote(message);
        Note(kProgram, "sender: " + m_strSenderNote);
        if (m_strSenderNote.rfind("the shared source did not come back", 0) == 0)
            m_bSourceLostNote = true;
        if (NoteEndsCondition(m_strSenderNote)) m_strSenderNote.clear();
    }

    // What the engine has for the sender (recovery by reference), on
    // kChannelRecovery; a sender that does not recover answers a request with
    // a key frame and ignores confirmations.
    void SendRecoveryFeedback(std::uint64_t now) {
        vantrel::browse::RecoveryFeedback feedback;
        const bool fresh = vantrel::browse::TakeRecoveryFeedback(m_pBrowse, &feedback);
        for (const RecoveryMessage& r :
             m_Connection->recovery.Poll(fresh ? &feedback : nullptr, now, m_Sink.Ready()))
            m_Connection->Send(MakeFrame(kChannelRecovery, MakeRecoveryMessage(r)));
    }

    // The newest decoded picture, if any: into the window and, the first one
    // and then every Nth, into a PNG.
    void TakePicture() {
        if (!m_Sink.Take(m_Latest)) return;
        ++m_nDecoded;
        m_Rate.Add(NowUs());
        const Picture& picture = m_Latest.picture;
        if (m_Outputs.pictureLog) {
            std::fprintf(
                m_Outputs.pictureLog, "%llu %llu %dx%d\n", static_cast<unsigned long long>(NowUs()),
                static_cast<unsigned long long>(m_nDecoded), picture.width, picture.height);
            std::fflush(m_Outputs.pictureLog);
        }
        if (m_Outputs.window) m_pWindow->Show(picture);
        if (!m_Outputs.pngs || (m_nDecoded - 1) % static_cast<std::uint64_t>(m_Settings.every) != 0)
            return;
        char name[64];
        std::snprintf(name, sizeof name, "/view-%06llu.png",
                      static_cast<unsigned long long>(++m_nSnapshots));
        std::string why;
        if (!WritePngAtomically(m_Settings.png + name, picture, why)) Note(kProgram, why);
        if (m_Settings.count > 0 && m_nSnapshots >= static_cast<std::uint64_t>(m_Settings.count))
            m_bDone = true;
    }

    // The status line and the window's title.
    void UpdateStatus(std::uint64_t now) {
        const Picture& picture = m_Latest.picture;
        char size[64] = "no picture yet";
        if (!picture.Empty())
            std::snprintf(size, sizeof size, "%dx%d, %.1f pictures/s", picture.width,
                          picture.height, m_Rate.PerSecond(now));
        std::string state = size;
        if (!m_Connection && !m_pPlayer) state += ", waiting for " + m_Peer.Name();
        if (m_pPlayer) state += ", playing " + m_Settings.play;
        if (!m_strSenderNote.empty()) state += ", sender: " + m_strSenderNote;
        if (m_Outputs.window) m_pWindow->SetTitle(state);
        char line[160];
        std::snprintf(line, sizeof line, "received %.1f MB  pictures %llu  ",
                      static_cast<double>(m_nBytes) / 1e6,
                      static_cast<unsigned long long>(m_nDecoded));
        m_Status.Update(line + state);
    }

    const Settings& m_Settings;
    CRecordingPlayer* const m_pPlayer;  // null: a sender over TCP
    std::uint64_t m_nPlayEndUs = 0;     // when the recording ended; 0 before
    std::string m_strPlayEnding;
    int m_nPlayResult = 0;
    const SenderAddress m_Peer;
    const Outputs m_Outputs;
    IVideoEngineBrowse* const m_pBrowse;
    ViewWindow* const m_pWindow;
    PictureSink m_Sink;
    StatusLine m_Status;
    std::unique_ptr<Connection> m_Connection;
    DecodedPicture m_Latest;
    PictureRate m_Rate;
    std::uint64_t m_nStartUs = 0, m_nLastTryUs = 0, m_nLastStatusUs = 0;
    std::uint64_t m_nSnapshots = 0, m_nDecoded = 0, m_nBytes = 0;
    bool m_bEverConnected = false;
    bool m_bDone = false;
    bool m_bSourceLostNote = false;  // the sender said it ends: its source is gone
    std::string m_strEnding, m_strSenderNote, m_strLastConnectError;
    int m_nResult = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const Settings s = ParseSettings(argc, argv);
    SenderAddress peer;
    if (!s.join.empty()) {
        std::string text, why;
        ShareLine line;
        const bool fromVariable = s.join == std::string("$") + kJoinVariable;
        if (fromVariable) text = std::getenv(kJoinVariable);
        if (!fromVariable && s.join == "-" && isatty(0))
            std::fprintf(stderr,
                         "%s: paste the vantrel://... line vantrel-send printed: ", kProgram);
        if ((!fromVariable && !ReadFirstLine(s.join, text, why)) ||
            !ParseShareLine(text, line, why)) {
            Note(kProgram, (fromVariable ? s.join : "--join " + s.join) + ": " + why);
            return 2;
        }
        peer.host = line.host;
        peer.port = line.port;
        peer.token = line.token;
        peer.fingerprint = line.fingerprint;
    } else if (!SplitHostPort(s.connect, peer.host, peer.port) || peer.port == 0) {
        Note(kProgram, "--connect: '" + s.connect + "' is not ADDR:PORT");
        return 2;
    }
    Outputs outputs;
    if (const int code = DecideOutputs(s, outputs); code != 0) return code;
    std::unique_ptr<CRecordingPlayer> player;
    if (!s.play.empty()) {
        player = std::make_unique<CRecordingPlayer>();
        std::string why;
        if (!player->Open(s.play, why)) {
            Note(kProgram, why);
            return 1;
        }
    }
    // Before the window: SIGINT and SIGTERM end the session like closing the
    // window does, and everything below is torn down in order.
    InstallStopSignals();
    ViewWindow window;
    std::string why;
    if (outputs.window && !window.Open(why)) {
        const char* display = std::getenv("DISPLAY");
        Note(kProgram, why + (display && *display ? std::string(" on DISPLAY=") + display : "") +
                           "; use --png DIR --no-window to write snapshots");
        return 2;
    }

    ShowEngineLog(s.log);
    vantrel::browse::SetPresentationInterval(s.maxFps == 0 ? 0 : 1000 / s.maxFps);
    IVideoEngineBrowse* browse = IVideoEngineBrowse::Instance();
    if (!browse) {
        Note(kProgram, "the viewing engine could not be created");
        return 1;
    }
    int result = 1;
    {
        Viewer viewer(s, peer, outputs, browse, &window, player.get());
        if (viewer.Begin()) {
            viewer.Run();
            result = viewer.End();
        }
        // The engine may call the viewer's sink until it is released.
        IVideoEngineBrowse::Release();
    }
    // The desktop libraries' threads (a software renderer's workers) end here,
    // before main returns and leak checking or exit handlers run.
    window.Close();
    if (outputs.pictureLog && outputs.pictureLog != stdout) std::fclose(outputs.pictureLog);
    return result;
}
