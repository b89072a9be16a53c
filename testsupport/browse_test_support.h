/*
 * Builds raw protocol messages, feeds them to a viewing engine through OnData, and collects the
 * callbacks the engine makes in return. SendFrame slices a frame, FragmentMessage puts a header on
 * each slice, and Send hands the result over. Results arrive in RecordingSink, where one mutex
 * guards the recorded calls, so a test thread can read them while the render thread still adds
 * more. Since pictures may arrive later than the send, a test waits with WaitForReady or WaitUntil
 * before it reads the records.
 */
#pragma once
// Test helpers for the viewing engine: hand-built wire messages and a render
// sink that records what it was told.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browse/IVideoEngineBrowse.h"

namespace vantrel::browse_test {

// Appends the lowest byte first whatever the host's byte order, so 114 becomes 72 00 00 00 in hex.
inline void PutU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::string ScreenInfoMessage(std::uint32_t bits, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t quality = 30, const std::string& text = "") {
    std::string out;
    PutU32(out, 114);
    PutU32(out, 1);
    PutU32(out, bits);
    PutU32(out, width);
    PutU32(out, height);
    PutU32(out, quality);
    // The text length takes two bytes, low byte first, after six 32-bit fields. An empty text
    // therefore gives a 26-byte message, and the length matches the text only up to 65535 bytes.
    out.push_back(static_cast<char>(text.size() & 0xFF));
    out.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
    return out + text;
}

// A fragment carrying `payload`; `declaredLength` overrides the header's
// payload length (a lying sender).
inline std::string FragmentMessage(std::uint32_t frameNumber, std::uint8_t count,
                                   std::uint8_t index, const std::string& payload,
                                   std::int64_t declaredLength = -1) {
    std::string out;
    PutU32(out, 113);
    PutU32(out, frameNumber);
    out.push_back(static_cast<char>(count));
    out.push_back(static_cast<char>(index));
    // Any negative value means "use the real size". The parameter is 64 bits wide so that every
    // 32-bit length, 0 and 0xFFFFFFFF included, can still be declared. The payload is appended
    // whole either way, after a 14-byte header.
    PutU32(out, declaredLength >= 0 ? static_cast<std::uint32_t>(declaredLength)
                                    : static_cast<std::uint32_t>(payload.size()));
    return out + payload;
}

// `length` bytes that differ from frame to frame.
inline std::string FrameBytes(std::size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    // The `i >> 8` term keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is
    // 17 and byte 256 is 18. Seeds that differ by a multiple of 256 give equal frames.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 8)) & 0xFF);
    return bytes;
}

// The pointer leads into `message`, which is a temporary when SendFrame calls, so the bytes last
// only until OnData returns.
inline void Send(IVideoEngineBrowse* engine, const std::string& message, int channelType) {
    engine->OnData(message.data(), static_cast<std::uint32_t>(message.size()), channelType);
}

// Sends `frame` cut into fragments of 4096 bytes, as the sharing side does.
inline void SendFrame(IVideoEngineBrowse* engine, std::uint32_t frameNumber,
                      const std::string& frame, bool keyFrame) {
    // Rounds up: 4096 bytes make one fragment, 4097 make two, and an empty frame sends nothing.
    // The count travels in one byte, so a frame may have at most 255 * 4096 = 1044480 bytes.
    const std::size_t count = (frame.size() + 4095) / 4096;
    for (std::size_t i = 0; i < count; ++i) {
        Send(engine,
             FragmentMessage(frameNumber, static_cast<std::uint8_t>(count),
                             static_cast<std::uint8_t>(i), frame.substr(i * 4096, 4096)),
             keyFrame ? 13 : 14);
    }
}

struct FormatCall {
    VERect rect;
    int bits;
    int flag;
};

inline bool SameRect(const VERect& a, const VERect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Records every call. `onReady`, set before the session begins, runs inside
// OnPictureReady on the render thread.
class RecordingSink final : public IVideoBrowseRenderSink {
public:
    using Clock = std::chrono::steady_clock;

    int OnPictureFormat(const VERect* rect, int bitsPerPixel, int flag) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_formats.push_back({*rect, bitsPerPixel, flag});
        return 0;
    }
    int OnPictureReady(const VERect* rect) override {
        // Runs before the lock is taken, so the hook may call this sink's own readers without
        // deadlock. A hook that blocks also holds back the record, and WaitForReady does not count
        // this picture until the hook has returned.
        if (onReady) onReady();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ready.push_back(*rect);
        // Pushed under the same lock as the rectangle, so entry i of both lists belongs to the
        // same picture. The time includes whatever the hook took.
        m_readyTimes.push_back(Clock::now());
        m_changed.notify_all();
        return 0;
    }

    std::vector<FormatCall> Formats() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_formats;
    }
    std::vector<VERect> Ready() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ready;
    }
    std::vector<Clock::time_point> ReadyTimes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_readyTimes;
    }
    // `count` is the total since the sink was made, not the number of further pictures: after
    // three pictures, waiting for a fourth needs 4. Returns false on timeout.
    bool WaitForReady(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_ready.size() >= count; });
    }

    std::function<void()> onReady;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<FormatCall> m_formats;            // Guarded by m_mutex.
    std::vector<VERect> m_ready;                  // Guarded by m_mutex.
    std::vector<Clock::time_point> m_readyTimes;  // Guarded by m_mutex.
};

// Waits until `done()` holds, checking every millisecond.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Reached only after `done()` has failed, so the condition is tested at least once even
        // with a zero timeout.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vantrel::browse_test
