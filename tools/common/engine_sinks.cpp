#include "tools/common/engine_sinks.h"

#include "tools/common/clock.h"

namespace vantrel::tools {

int ShareSink::OnShareInfo(int channelType, std::uint32_t length, const char* data) {
    Handle(channelType, length, data);
    return 0;
}

int ShareSink::OnShareData(int channelType, std::uint32_t length, const char* data) {
    Handle(channelType, length, data);
    return 0;
}

std::uint64_t ShareSink::Bytes() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

void ShareSink::Handle(int channelType, std::uint32_t length, const char* data) {
    {
        std::lock_guard lock(m_mutex);
        m_bytes += length;
    }
    if (m_recorder) m_recorder->Record(channelType, data, length);
    m_forward(channelType, data, length);
}

int PictureSink::OnPictureFormat(const VERect* rect, int bitsPerPixel, int flag) {
    if (flag != 0 || !rect) return 0;
    std::lock_guard lock(m_mutex);
    m_width = rect->right - rect->left;
    m_height = rect->bottom - rect->top;
    m_bits = bitsPerPixel;
    return 0;
}

int PictureSink::OnPictureReady(const VERect*) {
    DecodedPicture d;
    d.readyUs = NowUs();
    std::lock_guard lock(m_mutex);
    ++m_ready;
    if (m_keep == 0 || !d.picture.Reset(m_width, m_height, m_bits)) return 0;
    unsigned int length = 0;
    m_engine->GetFrame(reinterpret_cast<char*>(d.picture.bytes.data()),
                       static_cast<unsigned int>(d.picture.bytes.size()), &length);
    if (length != d.picture.bytes.size()) return 0;
    m_pictures.push_back(std::move(d));
    while (m_pictures.size() > m_keep) m_pictures.pop_front();
    return 0;
}

bool PictureSink::Take(DecodedPicture& out) {
    std::lock_guard lock(m_mutex);
    if (m_pictures.empty()) return false;
    out = std::move(m_pictures.front());
    m_pictures.pop_front();
    return true;
}

std::uint64_t PictureSink::Ready() const {
    std::lock_guard lock(m_mutex);
    return m_ready;
}

}  // namespace vantrel::tools
