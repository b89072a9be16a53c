#pragma once
#include <cstddef>
#include <memory>
#include <string>

// TLS for the TCP share of vantrel-send / vantrel-view, on OpenSSL's libssl.
//
// Why OpenSSL: Debian's libssl-dev is on nearly every machine that builds C++,
// is kept up to date with security fixes, speaks TLS 1.3, and makes keys and
// self-signed certificates in a few calls. Only the tools link it; the library
// stays free of it.
//
// Trust is by pinning, not by certificate authorities: the sender makes (or is
// given) a certificate, prints its SHA-256 fingerprint in the line a viewer
// pastes, and the viewer accepts exactly that certificate. Only TLS 1.3.
//
// Sessions work on non-blocking sockets; every call returns at once with what
// the session waits for. Not thread-safe: one thread per context and session.
namespace vantrel::tools {

// "sha256:" and 64 lower-case hex digits.
constexpr std::size_t kFingerprintHexSize = 64;

enum class TlsIo {
    kDone,       // finished (handshake) or some bytes moved (read, write)
    kWantRead,   // call again when the socket is readable
    kWantWrite,  // call again when the socket is writable
    kClosed,     // the peer closed the connection (close_notify or end of stream)
    kFailed,     // Error() says why; the connection is unusable
};

class TlsSession;

// A certificate with its key, or the pin a client checks; owns the OpenSSL
// context its sessions are made from, and must outlive them.
class TlsContext {
public:
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A server with a new P-256 key and a self-signed certificate for it.
    static std::unique_ptr<TlsContext> NewServer(std::string& error);
    // A server with the PEM certificate and key in these files.
    static std::unique_ptr<TlsContext> LoadServer(const std::string& certFile,
                                                  const std::string& keyFile, std::string& error);
    // A client that accepts only a server whose certificate has this SHA-256
    // fingerprint (kFingerprintHexSize lower-case hex digits).
    static std::unique_ptr<TlsContext> NewClient(const std::string& fingerprintHex,
                                                 std::string& error);

    // The server certificate's fingerprint, lower-case hex.
    const std::string& Fingerprint() const { return m_strFingerprint; }

private:
    friend class TlsSession;
    TlsContext() = default;
    void* m_pCtx = nullptr;        // SSL_CTX
    std::string m_strFingerprint;  // server: own; client: the pin
    bool m_bServer = false;
};

// One TLS connection over a connected, non-blocking socket it does not own.
class TlsSession {
public:
    // nullptr, with `error` set, when OpenSSL cannot make the session.
    static std::unique_ptr<TlsSession> Open(TlsContext& context, int fd, std::string& error);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    TlsIo Handshake();
    // After the handshake. kDone with `got` > 0 bytes.
    TlsIo Read(char* buffer, std::size_t capacity, std::size_t& got);
    // After the handshake. kDone with `written` > 0 bytes (a part, record by
    // record; the rest is sent by the next call, from wherever it then lies).
    TlsIo Write(const char* data, std::size_t length, std::size_t& written);
    // Decrypted bytes wait inside the session: read again before waiting on
    // the socket.
    bool HasPending() const;
    // Sends close_notify, best effort, without waiting for the peer's; nothing
    // before the handshake or after a failure.
    void Shutdown();

    // Why the last call failed, in words.
    const std::string& Error() const { return m_strError; }
    // A client: the fingerprint the server showed, once it showed one.
    const std::string& PeerFingerprint() const { return m_strPeerFingerprint; }
    // A client: the server showed a certificate other than the pinned one.
    bool FingerprintRefused() const { return m_bFingerprintRefused; }
    // A server: the client refused this certificate (its pin differs).
    bool CertificateRefusedByPeer() const { return m_bRefusedByPeer; }

    // OpenSSL's check of the server certificate, for a client: the pin.
    static int VerifyPin(void* store, void* arg);

private:
    TlsSession() = default;
    TlsIo Outcome(int result, const char* what);

    void* m_pSsl = nullptr;  // SSL
    TlsContext* m_pContext = nullptr;
    std::string m_strError;
    std::string m_strPeerFingerprint;
    bool m_bFingerprintRefused = false;
    bool m_bRefusedByPeer = false;
    bool m_bEstablished = false;  // the handshake finished
    bool m_bBroken = false;       // a call failed
};

// 32 hex digits from the system's random generator (128 bits); empty, with
// `error` set, if it cannot give them.
std::string NewAccessToken(std::string& error);

}  // namespace vantrel::tools
