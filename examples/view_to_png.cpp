// view_to_png: feeds a recording (from share_to_file or `--record`) or the
// live stream of a vantrel-send to the viewing engine and writes the pictures
// it shows as PNGs.
//
//   view_to_png IN.vtr|HOST:PORT OUTDIR [COUNT]
#include <netdb.h>
#include <png.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browse/IVideoEngineBrowse.h"

namespace {

std::uint32_t Le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The engine's render sink. OnPictureFormat comes first from VEBrowseBegin
// with a 0 x 0 rectangle (nothing known yet), then with the real size once the
// screen info arrives. OnPictureReady runs on the engine's render thread with
// the picture lock held: GetFrame may be called right there, and the copy is
// handed to the main thread.
class PictureSink final : public IVideoBrowseRenderSink {
public:
    explicit PictureSink(IVideoEngineBrowse* engine) : m_pEngine(engine) {}

    int OnPictureFormat(const VERect* r, int bits, int flag) override {
        if (flag != 0) return 0;  // flag 1 announces the change, flag 0 carries it
        std::lock_guard lock(m_csPicture);
        m_nWidth = r->right - r->left;
        m_nHeight = r->bottom - r->top;
        m_nBits = bits;
        return 0;
    }
    int OnPictureReady(const VERect*) override {
        std::lock_guard lock(m_csPicture);
        if (m_nWidth <= 0 || m_nHeight <= 0) return 0;
        m_nStride = ((m_nBits * m_nWidth) / 8 + 3) / 4 * 4;  // rows padded to 4 bytes
        m_Picture.resize(static_cast<std::size_t>(m_nStride) * m_nHeight);
        unsigned int size = 0;
        m_pEngine->GetFrame(m_Picture.data(), static_cast<unsigned int>(m_Picture.size()), &size);
        if (size == m_Picture.size()) {
            ++m_nPictures;
            m_cvPicture.notify_all();
        }
        return 0;
    }

    // Main thread: waits up to `ms` for a picture newer than the `seen`-th
    // and writes it as an RGB PNG. false when none came or writing failed.
    bool WriteNext(std::uint64_t& seen, int ms, const std::string& path) {
        std::unique_lock lock(m_csPicture);
        if (!m_cvPicture.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return m_nPictures > seen; }))
            return false;
        seen = m_nPictures;
        // BGR (24) or BGRX (32), top-down rows.
        const int step = m_nBits / 8;
        std::vector<unsigned char> rgb(static_cast<std::size_t>(m_nWidth) * m_nHeight * 3);
        for (int y = 0; y < m_nHeight; ++y)
            for (int x = 0; x < m_nWidth; ++x)
                for (int c = 0; c < 3; ++c)
                    rgb[(static_cast<std::size_t>(y) * m_nWidth + x) * 3 + c] =
                        static_cast<unsigned char>(
                            m_Picture[static_cast<std::size_t>(y) * m_nStride + x * step + 2 - c]);
        lock.unlock();  // the render thread waits on this lock: write without it
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = static_cast<png_uint_32>(m_nWidth);
        image.height = static_cast<png_uint_32>(m_nHeight);
        image.format = PNG_FORMAT_RGB;
        return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
    }

private:
    IVideoEngineBrowse* const m_pEngine;
    std::mutex m_csPicture;
    std::condition_variable m_cvPicture;
    int m_nWidth = 0, m_nHeight = 0, m_nBits = 24, m_nStride = 0;  // Guarded by m_csPicture.
    std::vector<char> m_Picture;                                   // Guarded by m_csPicture.
    std::uint64_t m_nPictures = 0;                                 // Guarded by m_csPicture.
};

// A message source: the next (channel type, message); false at the end.
struct Input {
    virtual ~Input() = default;
    virtual bool Next(int& channelType, std::string& message) = 0;
};

// A recording, replayed at its own pace (the engine shows the newest picture,
// so feeding it all at once would skip most of them).
class RecordingInput final : public Input {
public:
    explicit RecordingInput(const char* path) : m_In(path, std::ios::binary) {}
    bool Open(std::string& error) {
        char header[16];
        if (!m_In.read(header, 16) || std::memcmp(header, "VTRLREC\0", 8) != 0) {
            error = "not a recording";
            return false;
        }
        m_Start = std::chrono::steady_clock::now();
        return true;
    }
    bool Next(int& channelType, std::string& message) override {
        unsigned char h[16];
        if (!m_In.read(reinterpret_cast<char*>(h), 16)) return false;
        const std::uint64_t us = Le32(h) | (static_cast<std::uint64_t>(Le32(h + 4)) << 32);
        const std::uint32_t length = Le32(h + 12);
        if (length > (1u << 20)) return false;  // never trust a length
        channelType = static_cast<std::int32_t>(Le32(h + 8));
        message.resize(length);
        if (!m_In.read(message.data(), length)) return false;
        std::this_thread::sleep_until(m_Start + std::chrono::microseconds(us));
        return true;
    }

private:
    std::ifstream m_In;
    std::chrono::steady_clock::time_point m_Start;
};

// A vantrel-send: hello "VTRL", version 1, role 2 (viewer), then frames of
// channel type (int32 LE), length (uint32 LE) and the message.
class TcpInput final : public Input {
public:
    ~TcpInput() override {
        if (m_hSocket >= 0) close(m_hSocket);
    }
    bool Open(const std::string& address, std::string& error) {
        const auto colon = address.rfind(':');
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (colon == std::string::npos ||
            getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints,
                        &found) != 0) {
            error = "cannot resolve " + address;
            return false;
        }
        m_hSocket = socket(AF_INET, SOCK_STREAM, 0);
        const bool connected =
            m_hSocket >= 0 && connect(m_hSocket, found->ai_addr, found->ai_addrlen) == 0;
        freeaddrinfo(found);
        if (!connected) {
            error = "cannot connect to " + address + ": " + std::strerror(errno);
            return false;
        }
        const unsigned char hello[8] = {'V', 'T', 'R', 'L', 1, 0, 2, 0};
        unsigned char theirs[8];
        if (send(m_hSocket, hello, 8, MSG_NOSIGNAL) != 8 || !Read(theirs, 8) ||
            std::memcmp(theirs, "VTRL", 4) != 0) {
            error = address + " is not a vantrel-send";
            return false;
        }
        return true;
    }
    bool Next(int& channelType, std::string& message) override {
        for (;;) {
            unsigned char h[8];
            if (!Read(h, 8)) return false;
            channelType = static_cast<std::int32_t>(Le32(h));
            const std::uint32_t length = Le32(h + 4);
            if (length > (1u << 20)) return false;
            message.resize(length);
            if (!Read(reinterpret_cast<unsigned char*>(message.data()), length)) return false;
            // Channel 1 is the sender's note for its user, not an engine message.
            if (channelType != 1) return true;
        }
    }

private:
    bool Read(unsigned char* out, std::size_t n) {
        while (n > 0) {
            const ssize_t got = recv(m_hSocket, out, n, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int m_hSocket = -1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: view_to_png IN.vtr|HOST:PORT OUTDIR [COUNT]\n");
        return 2;
    }
    const std::string source = argv[1], folder = argv[2];
    const int count = argc > 3 ? std::atoi(argv[3]) : 5;
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "cannot write into the folder %s: %s\n", folder.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::string error;
    std::unique_ptr<Input> input;
    if (std::ifstream(source)) {
        auto recording = std::make_unique<RecordingInput>(source.c_str());
        if (!recording->Open(error)) {
            std::fprintf(stderr, "cannot read %s: %s\n", source.c_str(), error.c_str());
            return 1;
        }
        input = std::move(recording);
    } else {
        auto tcp = std::make_unique<TcpInput>();
        if (!tcp->Open(source, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        input = std::move(tcp);
    }

    IVideoEngineBrowse* view = IVideoEngineBrowse::Instance();
    PictureSink sink(view);  // must outlive VEBrowseEnd()
    view->VEBrowseBegin(/*context, nonzero*/ 1, &sink);

    // Messages must reach OnData in the order they were sent: this thread
    // alone feeds it, every message with its channel type (OnData may be called
    // from any thread, but order is the caller's to keep). The PNGs are written
    // by a second thread as pictures come.
    std::atomic<int> written{0};
    std::atomic<bool> inputDone{false};
    std::thread writer([&] {
        std::uint64_t seen = 0;
        while (written < count) {
            const std::string path = folder + "/picture-" + std::to_string(written + 1) + ".png";
            if (sink.WriteNext(seen, 200, path)) {
                std::printf("%s\n", path.c_str());
                ++written;
            } else if (inputDone) {
                break;  // the input has ended and no picture came for 200 ms
            }
        }
    });
    int channelType = 0;
    std::string message;
    while (written < count && input->Next(channelType, message))
        view->OnData(message.data(), static_cast<std::uint32_t>(message.size()), channelType);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last picture
    inputDone = true;
    writer.join();
    view->VEBrowseEnd();
    IVideoEngineBrowse::Release();
    std::fflush(stdout);
    return written.load() > 0 ? 0 : 1;
}
