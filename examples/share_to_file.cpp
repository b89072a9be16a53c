// share_to_file: shares the screen for a few seconds and writes every message
// the sharing engine hands out to a recording file (the format vantrel-dump
// and view_to_png read).
//
//   share_to_file OUT.vtr [SECONDS] [--synthetic]
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "capture/quimbro.h"
#include "share/IVideoEngineShare.h"

namespace {

// Writes `value` as `bytes` little-endian bytes.
void PutLe(std::FILE* file, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xFF), file);
}

// The engine calls the sink on its capture thread and, for a
// VEShareRequestIFrame, on the caller's thread at the same time: the lock keeps
// each record whole. `data` is valid only during the call, so it is copied out
// (here: written) before returning.
class RecordingSink final : public IVideoShareDataSink {
public:
    explicit RecordingSink(std::FILE* file)
        : m_pFile(file), m_Start(std::chrono::steady_clock::now()) {}

    int OnShareInfo(int channelType, std::uint32_t length, const char* data) override {
        return Write(channelType, length, data);
    }
    int OnShareData(int channelType, std::uint32_t length, const char* data) override {
        return Write(channelType, length, data);
    }
    std::uint64_t Messages() {
        std::lock_guard lock(m_csFile);
        return m_nMessages;
    }

private:
    int Write(int channelType, std::uint32_t length, const char* data) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - m_Start)
                            .count();
        std::lock_guard lock(m_csFile);
        PutLe(m_pFile, static_cast<std::uint64_t>(us), 8);           // time
        PutLe(m_pFile, static_cast<std::uint32_t>(channelType), 4);  // channel type
        PutLe(m_pFile, length, 4);                                   // length
        std::fwrite(data, 1, length, m_pFile);                       // the message
        ++m_nMessages;
        return 0;
    }

    std::FILE* const m_pFile;
    const std::chrono::steady_clock::time_point m_Start;
    std::mutex m_csFile;
    std::uint64_t m_nMessages = 0;  // Guarded by m_csFile.
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: share_to_file OUT.vtr [SECONDS] [--synthetic]\n");
        return 2;
    }
    const char* path = argv[1];
    double seconds = 3;
    bool synthetic = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--synthetic") == 0)
            synthetic = true;
        else
            seconds = std::atof(argv[i]);
    }
    std::FILE* file = std::fopen(path, "wb");
    if (!file) {
        std::fprintf(stderr, "cannot create %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::fwrite("VTRLREC\0", 1, 8, file);  // magic
    PutLe(file, 1, 2);                     // version
    PutLe(file, 16, 2);                    // header size
    PutLe(file, 0, 4);                     // reserved

    // The capture source is the X11 screen of $DISPLAY unless the host chooses
    // the built-in synthetic desktop, before the first VEShareBegin.
    if (synthetic) vantrel::quimbro::UseSyntheticDesktop(1280, 720);

    RecordingSink sink(file);  // must outlive IVideoEngineShare::Release()
    IVideoEngineShare* share = IVideoEngineShare::Instance();
    if (share->VEShareBegin(/*mode*/ 0, &sink, /*quality (H.264 QP)*/ 30,
                            /*frames per second*/ 5) != 0) {
        std::fprintf(stderr, "cannot share: the screen cannot be captured%s\n",
                     synthetic ? "" : " (no X display? try --synthetic)");
        IVideoEngineShare::Release();
        std::fclose(file);
        return 1;
    }
    // A session calls VEShareRequestIFrame when a viewer joins or reports a
    // loss: the screen info comes again and the next frame is a key frame.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    share->VEShareEnd();
    IVideoEngineShare::Release();  // from here on the sink is not called

    const std::uint64_t messages = sink.Messages();
    if (std::fclose(file) != 0) {
        std::fprintf(stderr, "writing %s failed: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::printf("%llu messages written to %s\n", static_cast<unsigned long long>(messages), path);
    return messages > 0 ? 0 : 1;
}
