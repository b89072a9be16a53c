/*
 * Runs TLS 1.3 through OpenSSL, with the server known by the SHA-256 of its certificate instead of
 * by a certificate authority. A TlsContext holds the settings and, for a server, key and
 * certificate; TlsSession::Open ties one to a descriptor. The caller repeats Handshake, waiting on
 * the socket as the returned TlsIo says, then uses Read and Write and ends with Shutdown. On a
 * client the handshake calls back into VerifyPin, which compares fingerprints. A session keeps a
 * plain pointer to its context, so the context must outlive it.
 */
#include "tools/common/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vantrel::tools {

namespace {

SSL_CTX* Ctx(void* p) {
    return static_cast<SSL_CTX*>(p);
}
SSL* Ssl(void* p) {
    return static_cast<SSL*>(p);
}

// The oldest error OpenSSL queued, in words, and the queue emptied.
std::string OpenSslError(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : fallback;
}

std::string Hex(const unsigned char* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        // High half first: 0xAF becomes "af". Lower case matters because VerifyPin compares
        // fingerprints as text.
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// The digest covers the whole certificate, not just its key, so a renewed certificate has a new
// fingerprint even with the same key. Empty when there is no certificate or the digest fails.
std::string CertificateFingerprint(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
    return Hex(digest, length);
}

// A context for TLS 1.3 only.
SSL_CTX* NewCtx(bool server, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
        error = "TLS: " + OpenSslError("cannot make a context");
        // SSL_CTX_free accepts null, so both failures can share this path.
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Queues move as they are sent; a write returns after each record.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that goes without close_notify has left, as over plain TCP.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (server) SSL_CTX_set_num_tickets(ctx, 0);  // nobody resumes
    return ctx;
}

// A self-signed certificate for `key`, valid from an hour ago for a year.
X509* SelfSigned(EVP_PKEY* key) {
    X509* cert = X509_new();
    if (!cert) return nullptr;
    std::uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    serial >>= 1;  // positive
    // The version field counts from 0, so 2 means X.509 v3. The chain stops at the first step that
    // fails.
    bool ok = X509_set_version(cert, 2) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600) &&
              X509_set_pubkey(cert, key) == 1;
    // `name` points into the certificate and is not freed on its own. It serves as subject and
    // issuer alike, and signing comes last because the signature covers the fields set before it.
    X509_NAME* name = X509_get_subject_name(cert);
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("vantrel-send"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

}  // namespace

TlsContext::~TlsContext() {
    SSL_CTX_free(Ctx(m_pCtx));
}

// Each call makes a new P-256 key and certificate, so a share line made for an earlier context
// does not match this one.
std::unique_ptr<TlsContext> TlsContext::NewServer(std::string& error) {
    std::unique_ptr<TlsContext> out(new TlsContext);
    out->m_bServer = true;
    SSL_CTX* ctx = NewCtx(true, error);
    if (!ctx) return nullptr;
    // From here on `out` owns the context, and the early returns below free it through the
    // destructor.
    out->m_pCtx = ctx;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = key ? SelfSigned(key) : nullptr;
    const bool ok =
        cert && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    if (ok) out->m_strFingerprint = CertificateFingerprint(cert);
    // The context holds its own references to certificate and key, so these are released on
    // success and failure alike; both calls accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok || out->m_strFingerprint.empty()) {
        error = "TLS: cannot make a key and certificate: " + OpenSslError("unknown error");
        return nullptr;
    }
    return out;
}

std::unique_ptr<TlsContext> TlsContext::LoadServer(const std::string& certFile,
                                                   const std::string& keyFile, std::string& error) {
    std::unique_ptr<TlsContext> out(new TlsContext);
    out->m_bServer = true;
    SSL_CTX* ctx = NewCtx(true, error);
    if (!ctx) return nullptr;
    out->m_pCtx = ctx;
    // Opens each file once just to report the system's own reason, such as a missing file,
    // together with the option's name. OpenSSL opens them again by path below.
    for (const auto& [flag, path] :
         {std::pair{"--cert ", &certFile}, std::pair{"--key ", &keyFile}}) {
        std::FILE* file = std::fopen(path->c_str(), "rb");
        if (!file) {
            error = flag + *path + ": " + std::strerror(errno);
            return nullptr;
        }
        std::fclose(file);
    }
    // The server's own certificate must come first in the file, followed by any intermediates; the
    // fingerprint is taken from that first one.
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
        error = "--cert " + certFile + ": " + OpenSslError("not a PEM certificate");
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "--key " + keyFile + ": " + OpenSslError("not a PEM private key");
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        error = "--key " + keyFile + " is not the key of the certificate in " + certFile;
        return nullptr;
    }
    // get0 only lends the certificate, so there is nothing to free.
    out->m_strFingerprint = CertificateFingerprint(SSL_CTX_get0_certificate(ctx));
    return out;
}

std::unique_ptr<TlsContext> TlsContext::NewClient(const std::string& fingerprintHex,
                                                  std::string& error) {
    std::unique_ptr<TlsContext> out(new TlsContext);
    SSL_CTX* ctx = NewCtx(false, error);
    if (!ctx) return nullptr;
    out->m_pCtx = ctx;
    // Compared as text later, so it must be 64 lower-case digits without colons, the form
    // ParseShareLine stores.
    out->m_strFingerprint = fingerprintHex;
    // Without SSL_VERIFY_PEER a client would carry on with the handshake even after the callback
    // refused the certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The pin replaces the chain check: no certificate authority is asked.
    SSL_CTX_set_cert_verify_callback(
        ctx, [](X509_STORE_CTX* store, void* arg) { return TlsSession::VerifyPin(store, arg); },
        nullptr);
    return out;
}

// Called by OpenSSL in the middle of a client's handshake; 1 accepts the certificate and 0 refuses
// it. The way back to the session leads through the SSL held in the store context and the app data
// set in Open. Name, dates and issuer play no part.
int TlsSession::VerifyPin(void* storeArg, void*) {
    auto* store = static_cast<X509_STORE_CTX*>(storeArg);
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<TlsSession*>(SSL_get_app_data(ssl)) : nullptr;
    if (!self) return 0;
    self->m_strPeerFingerprint = CertificateFingerprint(X509_STORE_CTX_get0_cert(store));
    // The test for empty keeps a failed digest from matching an empty pin.
    if (!self->m_strPeerFingerprint.empty() &&
        self->m_strPeerFingerprint == self->m_pContext->m_strFingerprint)
        return 1;
    self->m_bFingerprintRefused = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);  // a bad_certificate alert
    return 0;
}

std::unique_ptr<TlsSession> TlsSession::Open(TlsContext& context, int fd, std::string& error) {
    std::unique_ptr<TlsSession> out(new TlsSession);
    out->m_pContext = &context;
    SSL* ssl = SSL_new(Ctx(context.m_pCtx));
    // SSL_set_fd does not hand over ownership: SSL_free leaves the descriptor open, and closing it
    // stays with the caller.
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        error = "TLS: " + OpenSslError("cannot make a session");
        return nullptr;
    }
    // VerifyPin finds the session through this raw pointer. The unique_ptr may be moved, but the
    // object has to stay where it is.
    SSL_set_app_data(ssl, out.get());
    if (context.m_bServer)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    out->m_pSsl = ssl;
    return out;
}

TlsSession::~TlsSession() {
    SSL_free(Ssl(m_pSsl));
}

// Must directly follow the failed call on the same thread, because SSL_get_error also looks at
// that thread's error queue. For the same reason the callers empty the queue before they call
// OpenSSL.
TlsIo TlsSession::Outcome(int result, const char* what) {
    const int reason = SSL_get_error(Ssl(m_pSsl), result);
    switch (reason) {
        case SSL_ERROR_WANT_READ:
            return TlsIo::kWantRead;
        case SSL_ERROR_WANT_WRITE:
            return TlsIo::kWantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return TlsIo::kClosed;
        case SSL_ERROR_SYSCALL: {
            // Saved at once, before another call can change errno.
            const int saved = errno;
            const unsigned long code = ERR_peek_error();
            ERR_clear_error();
            // Read and Write pass 0 as the result, so for them an empty queue means closed
            // whatever errno holds. A negative result from Handshake with errno set is reported as
            // a failure.
            if (code == 0 && (saved == 0 || result == 0)) return TlsIo::kClosed;
            m_strError = std::string(what) + ": " + std::strerror(saved);
            m_bBroken = true;
            return TlsIo::kFailed;
        }
        default: {
            // Peeked rather than taken, so that OpenSslError below still finds the same error. The
            // reason tested next is the alert a client sends when VerifyPin refuses the
            // certificate.
            const unsigned long code = ERR_peek_error();
            if (ERR_GET_REASON(code) == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE) m_bRefusedByPeer = true;
            m_strError = std::string(what) + ": " + OpenSslError("TLS error");
            m_bBroken = true;
            return TlsIo::kFailed;
        }
    }
}

// kWantRead and kWantWrite are not failures: wait until the socket is ready that way and call
// again.
TlsIo TlsSession::Handshake() {
    ERR_clear_error();
    const int r = SSL_do_handshake(Ssl(m_pSsl));
    if (r == 1) {
        m_bEstablished = true;
        return TlsIo::kDone;
    }
    const TlsIo io = Outcome(r, "TLS handshake failed");
    // An end of stream in the middle of the handshake is a failure too.
    if (io == TlsIo::kClosed)
        m_strError = "the peer closed the connection during the TLS handshake";
    return io == TlsIo::kClosed ? TlsIo::kFailed : io;
}

TlsIo TlsSession::Read(char* buffer, std::size_t capacity, std::size_t& got) {
    ERR_clear_error();
    got = 0;
    const int r = SSL_read_ex(Ssl(m_pSsl), buffer, capacity, &got);
    return r == 1 ? TlsIo::kDone : Outcome(0, "TLS read failed");
}

// With partial writes on, `written` can be less than `length`, and the caller sends the rest.
// After kWantRead or kWantWrite the same bytes must be offered again, though they may have moved
// in memory.
TlsIo TlsSession::Write(const char* data, std::size_t length, std::size_t& written) {
    ERR_clear_error();
    written = 0;
    const int r = SSL_write_ex(Ssl(m_pSsl), data, length, &written);
    return r == 1 ? TlsIo::kDone : Outcome(0, "TLS write failed");
}

// Ask this before waiting on the socket: a 16 KiB record read into a 4 KiB buffer leaves 12 KiB
// here that poll would not announce.
bool TlsSession::HasPending() const {
    // Decrypted bytes only: a record still incomplete (a peer that sends
    // half of one and stalls) waits on the socket, not in a busy loop. Without
    // read-ahead OpenSSL takes no more than one record from the socket.
    return SSL_pending(Ssl(m_pSsl)) > 0;
}

void TlsSession::Shutdown() {
    // After a fatal error OpenSSL must not be asked to shut down.
    if (!m_bEstablished || m_bBroken) return;
    ERR_clear_error();
    // One call sends close_notify without waiting for the peer's answer. The result is ignored,
    // and the queue is emptied so that no error is left for the next call.
    SSL_shutdown(Ssl(m_pSsl));
    ERR_clear_error();
}

std::string NewAccessToken(std::string& error) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        error = "cannot make an access token: " + OpenSslError("no random bytes");
        return {};
    }
    // 16 bytes become 32 hex digits, a length and alphabet that CheckToken accepts.
    return Hex(bytes, sizeof bytes);
}

}  // namespace vantrel::tools
