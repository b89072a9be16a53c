/*
 * Takes the engines' callbacks and keeps what other threads ask for, each sink under its own
 * mutex. ShareSink passes both kinds of message through Handle, which counts them under the mutex
 * and then records and forwards them without it. PictureSink copies each announced picture into a
 * recycled buffer and queues it for Take, so buffers go round between the queue, the spares and
 * the caller.
 */
#include "tools/common/engine_sinks.h"

#include <algorithm>

#include "tools/common/clock.h"

namespace vantrel::tools {

int ShareSink::OnShareInfo(int channelType, std::uint32_t length, const char* data) {
    Handle(channelType, length, data);
    return 0;
}

int ShareSink::OnShareData(int channelType, std::uint32_t length, const char* data) {
    {
        // This lock must end before Handle, which takes the same non-recursive mutex.
        std::lock_guard lock(m_csState);
        m_nLastFrameUs = NowUs();
    }
    Handle(channelType, length, data);
    return 0;
}

std::uint64_t ShareSink::Bytes() const {
    std::lock_guard lock(m_csState);
    return m_nBytes;
}

std::uint64_t ShareSink::LastMessageUs() const {
    std::lock_guard lock(m_csState);
    return m_nLastMessageUs;
}

std::uint64_t ShareSink::LastFrameUs() const {
    std::lock_guard lock(m_csState);
    return m_nLastFrameUs;
}

std::uint64_t ShareSink::WorstSecondBytes() const {
    std::lock_guard lock(m_csState);
    return m_nWorstSecondBytes;
}

void ShareSink::Handle(int channelType, std::uint32_t length, const char* data) {
    {
        std::lock_guard lock(m_csState);
        m_nBytes += length;
        const std::uint64_t now = NowUs();
        m_nLastMessageUs = now;
        // Drops what is 1000000 us old or more before adding the new message. With 400 bytes at 0,
        // 300 at 500000 and 500 at 1000000, the first leaves and the sum goes from 700 to 800.
        while (!m_Second.empty() && now - m_Second.front().first >= 1000000) {
            m_nSecondBytes -= m_Second.front().second;
            m_Second.pop_front();
        }
        m_Second.emplace_back(now, length);
        m_nSecondBytes += length;
        m_nWorstSecondBytes = std::max(m_nWorstSecondBytes, m_nSecondBytes);
    }
    if (m_pRecorder) m_pRecorder->Record(channelType, data, length);
    m_fnForward(channelType, data, length);
}

int PictureSink::OnPictureFormat(const VERect* rect, int bitsPerPixel, int flag) {
    if (flag != 0 || !rect) return 0;
    std::lock_guard lock(m_csState);
    m_nWidth = rect->right - rect->left;
    m_nHeight = rect->bottom - rect->top;
    m_nBits = bitsPerPixel;
    return 0;
}

int PictureSink::OnPictureReady(const VERect*) {
    DecodedPicture d;
    // Taken before the lock, so waiting for it does not make the picture look later.
    d.readyUs = NowUs();
    std::lock_guard lock(m_csState);
    ++m_nReady;
    if (m_nKeep == 0) return 0;
    if (!m_Spares.empty()) {
        d.picture = std::move(m_Spares.back());
        m_Spares.pop_back();
    }
    const std::size_t capacity = d.picture.bytes.capacity();
    if (!d.picture.Reshape(m_nWidth, m_nHeight, m_nBits)) {
        Spare(std::move(d.picture));
        return 0;
    }
    // A changed capacity means Reshape had to allocate; an empty start counts too, as there was no
    // buffer to reuse.
    if (d.picture.bytes.capacity() != capacity || capacity == 0) ++m_nBuffersMade;
    unsigned int length = 0;
    m_pEngine->GetFrame(reinterpret_cast<char*>(d.picture.bytes.data()),
                        static_cast<unsigned int>(d.picture.bytes.size()), &length);
    if (length != d.picture.bytes.size()) {
        Spare(std::move(d.picture));
        return 0;
    }
    m_Pictures.push_back(std::move(d));
    while (m_Pictures.size() > m_nKeep) {
        Spare(std::move(m_Pictures.front().picture));
        m_Pictures.pop_front();
    }
    return 0;
}

bool PictureSink::Take(DecodedPicture& out) {
    std::lock_guard lock(m_csState);
    if (m_Pictures.empty()) return false;
    // After the swap the front entry holds the caller's old picture, whose buffer is saved before
    // the entry is popped.
    std::swap(out, m_Pictures.front());
    Spare(std::move(m_Pictures.front().picture));
    m_Pictures.pop_front();
    return true;
}

void PictureSink::Spare(Picture&& picture) {
    // Tested before the push, so the list can reach m_nKeep + 1: with keep 2, a third spare is
    // taken and a fourth refused.
    if (picture.bytes.capacity() == 0 || m_Spares.size() > m_nKeep) return;
    m_Spares.push_back(std::move(picture));
}

std::uint64_t PictureSink::BuffersMade() const {
    std::lock_guard lock(m_csState);
    return m_nBuffersMade;
}

std::uint64_t PictureSink::Ready() const {
    std::lock_guard lock(m_csState);
    return m_nReady;
}

}  // namespace vantrel::tools
