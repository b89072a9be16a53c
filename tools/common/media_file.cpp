/*
 * Turns the share's messages into a timed H.264 stream in an MP4 or Matroska file. Record parses
 * each message and feeds fragments to the assembler; a complete frame goes to OnFrame, which
 * writes the container's header at the first usable key frame and then holds each frame back until
 * the next one gives its duration. WritePending hands the held frame to libavformat, and Close
 * writes the last one and the trailer. The state of a recording lives in Muxer under m_csFile, and
 * once `failed` is set nothing more is recorded until Close.
 */
#include "tools/common/media_file.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "tools/common/video_message.h"

namespace vantrel::tools {
namespace {

using vantrel::protocol::AssembledFrame;
using vantrel::protocol::CFragmentAssembler;

// A steady clock, so a change of the system time cannot shift frames; only differences between two
// readings mean anything.
std::uint64_t NowUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The sequence and picture parameter sets of an Annex-B frame, each with a
// four-byte start code: the stream's extradata.
std::string ParameterSets(const unsigned char* data, std::uint32_t length) {
    // Finds the start codes first, then copies the wanted units, because a unit ends only where
    // the next start code begins.
    std::string out;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> starts;  // (code start, NAL start)
    for (std::uint32_t i = 0; i + 3 <= length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A zero before the three-byte code belongs to the code, not to the previous unit. For
            // 00 00 00 01 67 the match is at i = 1, which stores (0, 4).
            starts.emplace_back(i > 0 && data[i - 1] == 0 ? i - 1 : i, i + 3);
            i += 2;
        }
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::uint32_t begin = starts[k].second;
        const std::uint32_t end = k + 1 < starts.size() ? starts[k + 1].first : length;
        // Also keeps the read of data[begin] inside the buffer when a start code is the last thing
        // in it.
        if (begin >= end) continue;
        // The low five bits are the NAL unit type: 0x67 gives 7 (sequence set) and 0x68 gives 8
        // (picture set).
        const int type = data[begin] & 0x1F;
        if (type != 7 && type != 8) continue;
        // The length is needed because the literal begins with zero bytes.
        out.append("\0\0\0\1", 4);
        out.append(reinterpret_cast<const char*>(data + begin), end - begin);
    }
    return out;
}

}  // namespace

// The state of one recording. It exists only between a successful Open and Close, so a null
// m_pMuxer means that nothing is being recorded.
struct CMediaFileWriter::Muxer {
    AVFormatContext* format = nullptr;
    // Owned by `format` and freed with it.
    AVStream* stream = nullptr;
    std::string path;
    int frameRate = 5;
    std::uint64_t startUs = 0;
    CFragmentAssembler assembler;
    std::uint32_t width = 0, height = 0;  // of the last screen info
    bool headerWritten = false;
    bool failed = false;
    bool broken = false;  // a frame was lost: wait for the next key frame
    // The frame waiting for its successor, which gives its duration.
    bool havePending = false;
    std::vector<std::uint8_t> pending;
    std::int64_t pendingUs = 0;  // since the first frame
    bool pendingKey = false;
    std::int64_t firstUs = -1;  // of the first frame written, since Open
    std::int64_t lastPts = -1;  // in the stream's time base
    std::uint64_t frames = 0;

    // The callback keeps `this`, so a Muxer must stay at its address; Open moves only the pointer
    // to it.
    Muxer()
        : assembler(CFragmentAssembler::Order::kInOrder,
                    [this](const std::string&) { broken = true; }) {}
    // avformat_free_context does not close the output, so that comes first. After Close, `pb` is
    // already null and is not closed twice.
    ~Muxer() {
        if (format != nullptr) {
            if (format->pb != nullptr) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }
};

bool MediaFilesSupported() {
    return true;
}

CMediaFileWriter::CMediaFileWriter() = default;

CMediaFileWriter::~CMediaFileWriter() {
    Close();
}

bool CMediaFileWriter::Open(const std::string& path, RecordingKind kind, int frameRate,
                            std::string& error) {
    std::lock_guard lock(m_csFile);
    if (m_pMuxer) {
        error = "recording already open";
        return false;
    }
    // Built aside and stored only on success: a failed Open frees it and leaves the writer closed.
    auto m = std::make_unique<Muxer>();
    m->path = path;
    // At least 1, because Close divides by it.
    m->frameRate = frameRate < 1 ? 1 : frameRate;
    const char* name = kind == RecordingKind::kMp4 ? "mp4" : "matroska";
    int code = avformat_alloc_output_context2(&m->format, nullptr, name, path.c_str());
    if (code < 0 || m->format == nullptr) {
        error = "cannot record " + path + ": " + AvError(code);
        return false;
    }
    code = avio_open(&m->format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (code < 0) {
        error = "cannot create " + path + ": " + AvError(code);
        return false;
    }
    m->startUs = NowUs();
    m_pMuxer = std::move(m);
    return true;
}

void CMediaFileWriter::Record(int channelType, const char* data, std::uint32_t length) {
    // Read before the lock, so that waiting for the mutex does not delay the frame's time.
    const std::uint64_t now = NowUs();
    std::lock_guard lock(m_csFile);
    Muxer* m = m_pMuxer.get();
    if (m == nullptr || m->failed) return;
    const ParsedMessage parsed = ParseMessage(data, length);
    if (parsed.kind == ParsedMessage::Kind::kScreenInfo) {
        m->width = parsed.width;
        m->height = parsed.height;
        m->assembler.ExpectNewFrame();
        return;
    }
    if (parsed.kind != ParsedMessage::Kind::kFragment) return;
    AssembledFrame frame;
    if (m->assembler.Add(data, length, channelType, frame) == CFragmentAssembler::Result::kComplete)
        OnFrame(frame, now - m->startUs);
}

void CMediaFileWriter::OnFrame(const AssembledFrame& frame, std::uint64_t timeUs) {
    Muxer* m = m_pMuxer.get();
    if (frame.keyFrame) m->broken = false;
    // Later frames are predicted from earlier ones, so after a loss they cannot be decoded until a
    // key frame.
    if (m->broken) return;
    if (!m->headerWritten) {
        if (!frame.keyFrame || m->width == 0 || m->height == 0) return;
        const std::string sets = ParameterSets(frame.data, frame.length);
        AVStream* stream = avformat_new_stream(m->format, nullptr);
        // A first key frame without parameter sets ends the recording: `failed` is set and Close
        // returns false.
        if (stream == nullptr || sets.empty()) {
            m->failed = true;
            return;
        }
        // Only a request: avformat_write_header may choose another time base, so WritePending
        // converts with the one the stream then has.
        stream->time_base = AVRational{1, 90000};
        stream->avg_frame_rate = AVRational{m->frameRate, 1};
        AVCodecParameters* p = stream->codecpar;
        p->codec_type = AVMEDIA_TYPE_VIDEO;
        p->codec_id = AV_CODEC_ID_H264;
        p->width = static_cast<int>(m->width);
        p->height = static_cast<int>(m->height);
        // Allocated with libavutil because libavformat frees it with the stream; the zeroed
        // padding is required by readers that look past the end.
        p->extradata =
            static_cast<std::uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (p->extradata == nullptr) {
            m->failed = true;
            return;
        }
        std::memcpy(p->extradata, sets.data(), sets.size());
        p->extradata_size = static_cast<int>(sets.size());
        if (avformat_write_header(m->format, nullptr) < 0) {
            m->failed = true;
            return;
        }
        m->stream = stream;
        m->headerWritten = true;
        // The file's time starts at this frame, not at Open, so it plays without a gap at the
        // start.
        m->firstUs = static_cast<std::int64_t>(timeUs);
    }
    const std::int64_t atUs = static_cast<std::int64_t>(timeUs) - m->firstUs;
    // The gap between two frames is the duration of the first: frames at 0 and 200000 us give it
    // 200000 us, or 18000 ticks of 1/90000 s.
    if (m->havePending && !WritePending(atUs - m->pendingUs)) return;
    // A copy, since the bytes must last until the next frame or Close.
    m->pending.assign(frame.data, frame.data + frame.length);
    m->pendingUs = atUs;
    m->pendingKey = frame.keyFrame;
    m->havePending = true;
}

// Needs a held frame, a written header and the mutex held by the caller.
bool CMediaFileWriter::WritePending(std::int64_t durationUs) {
    Muxer* m = m_pMuxer.get();
    m->havePending = false;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        m->failed = true;
        return false;
    }
    const AVRational us{1, 1000000};
    std::int64_t pts = av_rescale_q(m->pendingUs, us, m->stream->time_base);
    // If the last frame went out at 9000 and this one converts to 8990, it gets 9001.
    if (pts <= m->lastPts) pts = m->lastPts + 1;  // strictly increasing, whatever the clock did
    // The packet only borrows these bytes: it has no buffer reference, so av_packet_free leaves
    // them alone.
    packet->data = m->pending.data();
    packet->size = static_cast<int>(m->pending.size());
    packet->pts = packet->dts = pts;
    // Two frames within one tick, or with times reversed, would otherwise give a duration of zero
    // or less.
    packet->duration =
        std::max<std::int64_t>(1, av_rescale_q(durationUs, us, m->stream->time_base));
    packet->stream_index = m->stream->index;
    if (m->pendingKey) packet->flags |= AV_PKT_FLAG_KEY;
    const int code = av_write_frame(m->format, packet);
    av_packet_free(&packet);
    if (code < 0) {
        m->failed = true;
        return false;
    }
    m->lastPts = pts;
    ++m->frames;
    return true;
}

bool CMediaFileWriter::Close() {
    std::lock_guard lock(m_csFile);
    Muxer* m = m_pMuxer.get();
    // A repeated Close returns the first one's result; a writer that was never opened returns
    // true.
    if (m == nullptr) return m_bClosedOk;
    bool ok = !m->failed && m->headerWritten;
    if (m->headerWritten) {
        // The last frame has no successor, so it lasts one nominal interval: 200000 us at 5 frames
        // per second.
        if (m->havePending && !m->failed) ok = WritePending(1000000 / m->frameRate) && ok;
        if (av_write_trailer(m->format) < 0) ok = false;
    }
    // Closing flushes buffered bytes, so a write error can first appear here.
    if (m->format->pb != nullptr && avio_closep(&m->format->pb) < 0) ok = false;
    m_nFramesWritten = m->frames;
    m_pMuxer.reset();
    m_bClosedOk = ok;
    return ok;
}

// The frame still held back is not counted until it is written.
std::uint64_t CMediaFileWriter::Frames() const {
    std::lock_guard lock(m_csFile);
    return m_pMuxer ? m_pMuxer->frames : m_nFramesWritten;
}

}  // namespace vantrel::tools
