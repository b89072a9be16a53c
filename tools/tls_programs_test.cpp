// vantrel-send's TLS share as a user runs it: on a non-loopback address of a
// private network namespace (made and removed by the test, so nothing
// reaches a real network), and with --tls on 127.0.0.1. Viewers join with the
// line the sender printed; a wrong token, another certificate and a plain
// client are refused. Also: the files the tools write are never
// world-writable, whatever the umask.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/program_test.h"
#include "testsupport/require_environment.h"
#include "tools/common/picture.h"
#include "tools/common/tcp.h"
#include "tools/common/wire_framing.h"

namespace vantrel::tools {
namespace {

using Child = vantrel::testing::ChildProcess;
using vantrel::testing::CpuSeconds;
using vantrel::testing::Pngs;
using vantrel::testing::WaitUntil;

// As in programs_test.cpp: a decoded 320x240 synthetic desktop against its
// source is about 28 dB; a wrong or shifted picture is far below.
constexpr double kPsnrBound = 25.0;

const char* IpProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return nullptr;
}

// Runs a program to its end; its exit code (-1: not run or killed).
int RunToEnd(const std::string& dir, std::vector<std::string> args) {
    Child c(dir, "setup", std::move(args));
    return c.Started() ? c.Wait() : -1;
}

// A network namespace of its own with a veth pair, 10.231.0.1/24 and
// 10.231.0.2/24, both up; removed at the end. Needs root (CAP_NET_ADMIN).
class PrivateNetwork {
public:
    explicit PrivateNetwork(const std::string& dir)
        : m_strDir(dir), m_strName("vantrel-tls-" + std::to_string(getpid())) {
        const char* ip = IpProgram();
        if (!ip) {
            m_strError = "no ip program (iproute2)";
            return;
        }
        m_strIp = ip;
        const std::vector<std::vector<std::string>> steps = {
            {m_strIp, "netns", "add", m_strName},
            {m_strIp, "-n", m_strName, "link", "set", "lo", "up"},
            {m_strIp, "-n", m_strName, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
            {m_strIp, "-n", m_strName, "addr", "add", "10.231.0.1/24", "dev", "v0"},
            {m_strIp, "-n", m_strName, "addr", "add", "10.231.0.2/24", "dev", "v1"},
            {m_strIp, "-n", m_strName, "link", "set", "v0", "up"},
            {m_strIp, "-n", m_strName, "link", "set", "v1", "up"},
        };
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (RunToEnd(dir, steps[i]) != 0) {
                m_strError = "cannot set up a private network namespace (" + steps[i][1] + " " +
                             steps[i][2] +
                             " ... failed: " + vantrel::testing::ReadFile(dir + "/setup.err") + ")";
                return;
            }
            m_bMade = true;
        }
        m_bReady = true;
    }
    ~PrivateNetwork() {
        if (m_bMade) RunToEnd(m_strDir, {m_strIp, "netns", "del", m_strName});
    }
    bool Ready() const { return m_bReady; }
    const std::string& Error() const { return m_strError; }
    // `args` run inside the namespace.
    std::vector<std::string> Inside(std::vector<std::string> args) const {
        args.insert(args.begin(), {m_strIp, "netns", "exec", m_strName});
        return args;
    }

private:
    std::string m_strDir, m_strName, m_strIp, m_strError;
    bool m_bMade = false, m_bReady = false;
};

class TlsShareTest : public vantrel::testing::ProgramTest {
protected:
    TlsShareTest() : ProgramTest("vantrel-tls") {}
};

// What a TLS sender printed: its port and the line a viewer pastes.
struct Printed {
    int port = 0;
    std::string line, token, fingerprint;
};

Printed WaitForLine(Child& send, const std::string& host) {
    Printed p;
    WaitUntil([&] {
        std::smatch m;
        const std::string out = send.Out();
        const std::regex re("listening on " +
                            std::regex_replace(host, std::regex(R"(\.)"), R"(\.)") +
                            R"(:(\d+) with TLS[^\n]*\n(vantrel://[^\n]+)\n)");
        if (!std::regex_search(out, m, re)) return !send.Running();
        p.port = std::stoi(m[1]);
        p.line = m[2];
        return true;
    });
    std::smatch m;
    if (std::regex_match(
            p.line, m, std::regex(R"(vantrel://[^?]+\?token=([^&]+)&fp=sha256:([0-9a-f]{64}))"))) {
        p.token = m[1];
        p.fingerprint = m[2];
    }
    return p;
}

// The best PSNR of the viewer's last 320x240 picture in `folder` against the
// sender's source pictures in `sources`.
double LastPictureQuality(const std::string& folder, const std::string& sources) {
    const auto got = Pngs(folder);
    Picture decoded, source;
    std::string error;
    if (got.empty() || !ReadPng(got.back(), decoded, error)) return 0;
    if (decoded.width != 320 || decoded.height != 240) return 0;
    double best = 0;
    for (const auto& path : Pngs(sources))
        if (ReadPng(path, source, error)) best = std::max(best, Psnr(decoded, source));
    return best;
}

std::string WithOneCharacterChanged(std::string text, std::size_t at) {
    text[at] = text[at] == 'a' ? 'b' : 'a';
    return text;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text << "\n";
}

// A TLS peer on a blocking socket that finishes the handshake (a client
// accepts any certificate) and then sends `text` as one record, of which only
// the first half goes out.
bool HandshakeThenHalfARecord(int fd, SSL_CTX* ctx, bool server, const std::string& text) {
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    if (server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    auto flush = [&] {
        char buffer[16384];
        int n;
        while ((n = BIO_read(out, buffer, sizeof buffer)) > 0)
            if (!SendAll(fd, std::string(buffer, static_cast<std::size_t>(n)))) return false;
        return true;
    };
    bool ok = false;
    for (int round = 0; round < 20; ++round) {
        if (SSL_do_handshake(ssl) == 1) {
            ok = true;
            break;
        }
        if (!flush()) break;
        char buffer[16384];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        BIO_write(in, buffer, static_cast<int>(n));
    }
    if (ok)
        ok = flush() && SSL_write(ssl, text.data(), static_cast<int>(text.size())) ==
                            static_cast<int>(text.size());
    if (ok) {
        char record[256];
        const int n = BIO_read(out, record, sizeof record);
        ok = n > 10 && SendAll(fd, std::string(record, static_cast<std::size_t>(n / 2)));
    }
    SSL_free(ssl);
    return ok;
}

// A new P-256 certificate and key in dir/cert.pem and dir/key.pem, by the
// openssl program; its SHA-256 fingerprint in lower-case hex, empty when it
// could not be made.
std::string MakeCertificate(const std::string& dir) {
    if (RunToEnd(dir, {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=test", "-days", "2",
                       "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"}) != 0)
        return {};
    Child fp(dir, "fp",
             {"/usr/bin/openssl", "x509", "-in", dir + "/cert.pem", "-noout", "-fingerprint",
              "-sha256"});
    if (fp.Wait() != 0) return {};
    std::string hex = fp.Out().substr(fp.Out().find('=') + 1);
    hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
    hex.erase(std::remove(hex.begin(), hex.end(), '\n'), hex.end());
    for (char& c : hex) c = static_cast<char>(std::tolower(c));
    return hex;
}

TEST_F(TlsShareTest, ShareOnAPrivateNetworkAdmitsOnlyTheLineItPrinted) {
    PrivateNetwork net(dir);
    if (!net.Ready()) VANTREL_MISSING_TEST_ENVIRONMENT(net.Error());

    // A non-loopback address: TLS without being asked.
    Child send(dir, "send",
               net.Inside({VANTREL_SEND_BIN, "--listen", "10.231.0.1:0", "--synthetic", "--size",
                           "320x240", "--png", dir + "/src", "--every", "1", "--quiet"}));
    const Printed printed = WaitForLine(send, "10.231.0.1");
    ASSERT_NE(printed.port, 0) << send.Out() << send.Err();
    ASSERT_EQ(printed.token.size(), 32u) << printed.line;  // 128 random bits in hex
    ASSERT_EQ(printed.fingerprint.size(), 64u) << printed.line;

    auto viewer = [&](const std::string& name, std::vector<std::string> extraArgs,
                      std::vector<std::string> env) {
        std::vector<std::string> args = {VANTREL_VIEW_BIN, "--png", dir + "/" + name,
                                         "--count",        "3",     "--quiet"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return std::make_unique<Child>(dir, name, net.Inside(args), env);
    };

    // The pasted line, from the environment and from a file: the screen.
    auto fromEnv = viewer("env", {}, {std::string("VANTREL_JOIN=") + printed.line});
    WriteFile(dir + "/line", printed.line);
    auto fromFile = viewer("file", {"--join", dir + "/line"}, {});
    EXPECT_EQ(fromEnv->Wait(), 0) << fromEnv->Err() << send.Err();
    EXPECT_EQ(fromFile->Wait(), 0) << fromFile->Err() << send.Err();
    EXPECT_GT(LastPictureQuality(dir + "/env", dir + "/src"), kPsnrBound);
    EXPECT_GT(LastPictureQuality(dir + "/file", dir + "/src"), kPsnrBound);

    // A wrong token, one character off: refused before any picture, on both sides.
    const std::size_t tokenAt = printed.line.find("token=") + 6;
    auto wrong = viewer("wrong", {},
                        {"VANTREL_JOIN=" + WithOneCharacterChanged(printed.line, tokenAt + 31)});
    EXPECT_EQ(wrong->Wait(), 1) << wrong->Err();
    EXPECT_NE(wrong->Err().find("refused this viewer: wrong access token"), std::string::npos)
        << wrong->Err();
    EXPECT_TRUE(Pngs(dir + "/wrong").empty());
    EXPECT_TRUE(WaitUntil([&] {
        return send.Err().find(": wrong access token") != std::string::npos;
    })) << send.Err();

    // Another sender on the same network with its own certificate (and the
    // same token): a viewer holding the first line refuses it.
    Child impostor(dir, "impostor",
                   net.Inside({VANTREL_SEND_BIN, "--listen", "10.231.0.2:0", "--synthetic",
                               "--size", "320x240", "--quiet"}),
                   {"VANTREL_TOKEN=" + printed.token});
    const Printed other = WaitForLine(impostor, "10.231.0.2");
    ASSERT_NE(other.port, 0) << impostor.Err();
    EXPECT_EQ(other.token, printed.token);
    EXPECT_NE(other.fingerprint, printed.fingerprint);
    std::string redirected = printed.line;
    redirected.replace(redirected.find("10.231.0.1:"), 11 + std::to_string(printed.port).size(),
                       "10.231.0.2:" + std::to_string(other.port));
    auto fooled = viewer("fooled", {}, {"VANTREL_JOIN=" + redirected});
    EXPECT_EQ(fooled->Wait(), 1) << fooled->Err();
    EXPECT_NE(fooled->Err().find("its certificate's fingerprint is sha256:" + other.fingerprint +
                                 ", not the sha256:" + printed.fingerprint),
              std::string::npos)
        << fooled->Err();
    EXPECT_TRUE(Pngs(dir + "/fooled").empty());
    EXPECT_TRUE(WaitUntil([&] {
        return impostor.Err().find("it refused this sender's certificate") != std::string::npos;
    })) << impostor.Err();

    // A plain viewer: told to use the line.
    auto plain = viewer("plain", {"--connect", "10.231.0.1:" + std::to_string(printed.port)}, {});
    EXPECT_EQ(plain->Wait(), 1) << plain->Err();
    EXPECT_NE(plain->Err().find("refused this viewer: this share needs TLS"), std::string::npos)
        << plain->Err();
    EXPECT_TRUE(Pngs(dir + "/plain").empty());

    // The refusals cost the share nothing: one more viewer still gets the screen.
    auto after = viewer("after", {}, {"VANTREL_JOIN=" + printed.line});
    EXPECT_EQ(after->Wait(), 0) << after->Err() << send.Err();
    EXPECT_GT(LastPictureQuality(dir + "/after", dir + "/src"), kPsnrBound);

    EXPECT_TRUE(send.Running());
    send.Signal(SIGTERM);
    EXPECT_EQ(send.Wait(), 0) << send.Err();
    // The token is printed once, in the line, and nowhere else.
    EXPECT_EQ(send.Err().find(printed.token), std::string::npos) << send.Err();
    EXPECT_EQ(send.Out().find(printed.token), send.Out().rfind(printed.token));
}

// --tls on 127.0.0.1 with a given certificate, key and token file; silent and
// garbage connections are bounded and closed while the viewers are served.
TEST_F(TlsShareTest, LoopbackWithTlsUsesTheGivenCertificateAndBoundsWaitingConnections) {
    if (access("/usr/bin/openssl", X_OK) != 0) VANTREL_MISSING_TEST_ENVIRONMENT("no openssl");
    const std::string expected = MakeCertificate(dir);
    ASSERT_EQ(expected.size(), 64u);
    const std::string token = "given-token_0123.4567~89";
    WriteFile(dir + "/token", token);

    Child send(dir, "send",
               {VANTREL_SEND_BIN, "--listen", "127.0.0.1:0", "--tls", "--cert", dir + "/cert.pem",
                "--key", dir + "/key.pem", "--token-file", dir + "/token", "--synthetic", "--size",
                "320x240", "--png", dir + "/src", "--every", "1", "--quiet"});
    const Printed printed = WaitForLine(send, "127.0.0.1");
    ASSERT_NE(printed.port, 0) << send.Out() << send.Err();
    EXPECT_EQ(printed.token, token);
    EXPECT_EQ(printed.fingerprint, expected);

    // More silent connections than may wait for their handshake at once,
    // and one that speaks HTTP.
    std::vector<int> silent;
    std::string error;
    for (int i = 0; i < 40; ++i) {
        const int fd = ConnectTcp("127.0.0.1", printed.port, error);
        ASSERT_GE(fd, 0) << error;
        silent.push_back(fd);
    }
    const int http = ConnectTcp("127.0.0.1", printed.port, error);
    ASSERT_GE(http, 0) << error;
    ASSERT_TRUE(SendAll(http, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));

    // A viewer gets the screen all the same: it waits in the accept queue
    // until the first silent ones time out (5 s), trying again (--wait) when
    // its own handshake waited that long.
    Child view(dir, "view",
               {VANTREL_VIEW_BIN, "--wait", "--png", dir + "/v", "--count", "3", "--quiet"},
               {"VANTREL_JOIN=" + printed.line});
    EXPECT_EQ(view.Wait(), 0) << view.Err() << send.Err();
    EXPECT_GT(LastPictureQuality(dir + "/v", dir + "/src"), kPsnrBound);
    EXPECT_TRUE(WaitUntil([&] {
        return send.Err().find("no TLS handshake and access token within 5 s") !=
                   std::string::npos &&
               send.Err().find("TLS handshake failed") != std::string::npos;
    })) << send.Err();
    // Every silent connection is closed by the sender in the end.
    for (const int fd : silent) {
        EXPECT_TRUE(WaitUntil([&] {
            char byte;
            return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
        }));
        close(fd);
    }
    close(http);
    send.Signal(SIGTERM);
    EXPECT_EQ(send.Wait(), 0) << send.Err();
}

// Peers that send a byte, a piece of a ClientHello, or half a record after
// the handshake, and then stall, are waited for on the socket: the sender
// does not spin on them.
TEST_F(TlsShareTest, StalledPeersCostNoCpu) {
#if VANTREL_SANITIZED
    GTEST_SKIP() << "a CPU bound is checked in the plain build";
#endif
    Child send(dir, "send",
               {VANTREL_SEND_BIN, "--listen", "127.0.0.1:0", "--tls", "--synthetic", "--size",
                "64x48", "--quiet"});
    const Printed printed = WaitForLine(send, "127.0.0.1");
    ASSERT_NE(printed.port, 0) << send.Out() << send.Err();
    std::string error;
    std::vector<int> peers;
    for (const std::string& first : {std::string("V"), std::string("\x16\x03", 2)}) {
        peers.push_back(ConnectTcp("127.0.0.1", printed.port, error));
        ASSERT_GE(peers.back(), 0) << error;
        ASSERT_TRUE(SendAll(peers.back(), first));
    }
    peers.push_back(ConnectTcp("127.0.0.1", printed.port, error));
    ASSERT_GE(peers.back(), 0) << error;
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    ASSERT_TRUE(HandshakeThenHalfARecord(peers.back(), client, false, MakeHello(kRoleViewer)));
    SSL_CTX_free(client);
    // Bounded, not a timing: a spinning loop uses a whole core. All three
    // stall for less than the 5 s they are given.
    const double before = CpuSeconds(send.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(CpuSeconds(send.Pid()) - before, 0.5) << "CPU seconds in 2 s";
    for (const int fd : peers) close(fd);
    send.Signal(SIGTERM);
    EXPECT_EQ(send.Wait(), 0) << send.Err();
}

// The same on the viewer's side: a TLS sender that sends half a record and
// stalls is waited for on the socket.
TEST_F(TlsShareTest, ViewerWaitsForAStalledSenderWithoutSpinning) {
#if VANTREL_SANITIZED
    GTEST_SKIP() << "a CPU bound is checked in the plain build";
#endif
    if (access("/usr/bin/openssl", X_OK) != 0) VANTREL_MISSING_TEST_ENVIRONMENT("no openssl");
    const std::string fingerprint = MakeCertificate(dir);
    ASSERT_EQ(fingerprint.size(), 64u);
    int port = 0;
    std::string error;
    const int listener = ListenTcp("127.0.0.1", 0, port, error);
    ASSERT_GE(listener, 0) << error;
    Child view(dir, "view", {VANTREL_VIEW_BIN, "--png", dir + "/v", "--quiet"},
               {"VANTREL_JOIN=vantrel://127.0.0.1:" + std::to_string(port) +
                "?token=0123456789abcdef&fp=sha256:" + fingerprint});
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << view.Err();
    const int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(server, (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM),
              1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_TRUE(HandshakeThenHalfARecord(fd, server, true, MakeHello(kRoleSender))) << view.Err();
    SSL_CTX_free(server);
    const double before = CpuSeconds(view.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(CpuSeconds(view.Pid()) - before, 0.5) << "CPU seconds in 2 s";
    EXPECT_TRUE(view.Running());
    close(fd);
    close(listener);
    EXPECT_NE(view.Wait(), -1) << view.Err();
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Recordings and PNGs get the user's umask, and never write permission for
// others even when the umask allows it.
TEST_F(TlsShareTest, OutputsFollowTheUmaskAndAreNeverWorldWritable) {
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        const std::string sub = dir + "/mask" + std::to_string(mask);
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        const mode_t before = umask(mask);
        Child send(sub, "send",
                   {VANTREL_SEND_BIN, "--listen", "127.0.0.1:0", "--synthetic", "--size", "64x48",
                    "--record", sub + "/share.vtr", "--png", sub + "/src", "--every", "1",
                    "--duration", "1.5", "--quiet"});
        umask(before);
        EXPECT_EQ(send.Wait(), 0) << send.Err();
        const mode_t expectedFile = 0664 & ~mask, expectedFolder = 0755 & ~mask;
        EXPECT_EQ(ModeOf(sub + "/share.vtr"), expectedFile) << mask;
        EXPECT_EQ(ModeOf(sub + "/src"), expectedFolder) << mask;
        const auto pngs = Pngs(sub + "/src");
        ASSERT_FALSE(pngs.empty()) << send.Err();
        for (const auto& png : pngs) EXPECT_EQ(ModeOf(png), expectedFile) << png << " " << mask;
    }
}

}  // namespace
}  // namespace vantrel::tools
