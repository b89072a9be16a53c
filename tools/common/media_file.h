#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/fragment_assembler.h"
#include "tools/common/recording.h"

// Recording the share as a video file that players and ffprobe read: the
// engine's H.264 frames in MP4 or Matroska through libavformat, each frame
// stamped with the time it was handed out (so a share of 15 frames over 3 s
// plays for 3 s). Only the tools use libavformat; the library does not.
namespace vantrel::tools {

enum class RecordingKind {
    kMessages,  // the message recording of recording.h (any other name)
    kMp4,       // FILE.mp4
    kMatroska,  // FILE.mkv
};
// By the file name's extension, ignoring case.
RecordingKind RecordingKindOf(const std::string& path);

// Whether this build writes MP4 and Matroska files.
bool MediaFilesSupported();

// Writes an MP4 or Matroska file of the share. The file is created by Open;
// the container's header goes out with the first key frame (it needs the
// picture size and the stream's parameter sets), and every frame before that
// one is left out. Frames are put together from their fragments as a viewer
// does (a broken frame is left out, and the frames after it until the next
// key frame). A picture size that changes during the share keeps the first
// one in the container's header; the stream carries the new parameter sets.
// Thread-safe: a mutex keeps frames whole and in order.
class CMediaFileWriter final : public IMessageRecorder {
public:
    CMediaFileWriter();
    ~CMediaFileWriter() override;
    CMediaFileWriter(const CMediaFileWriter&) = delete;
    CMediaFileWriter& operator=(const CMediaFileWriter&) = delete;

    // Creates `path` (MP4 or Matroska by `kind`); the clock starts now.
    // `frameRate` is the share's, for the last frame's duration. false with
    // `error` set when the file cannot be created.
    bool Open(const std::string& path, RecordingKind kind, int frameRate, std::string& error);
    void Record(int channelType, const char* data, std::uint32_t length) override;
    // Writes the last frame and the container's index; false when any write
    // failed or no key frame ever came (the file then holds no video).
    bool Close() override;
    // Frames written so far.
    std::uint64_t Frames() const;

private:
    struct Muxer;
    // Under m_csFile.
    void OnFrame(const vantrel::protocol::AssembledFrame& frame, std::uint64_t timeUs);
    bool WritePending(std::int64_t durationUs);

    mutable std::mutex m_csFile;
    std::unique_ptr<Muxer> m_pMuxer;     // Guarded by m_csFile.
    bool m_bClosedOk = true;             // Guarded by m_csFile; what Close returned
    std::uint64_t m_nFramesWritten = 0;  // Guarded by m_csFile; after Close
};

// Opens the recording `path` names by its extension: a CMediaFileWriter for
// .mp4 and .mkv, a RecordingWriter otherwise. Null with `error` set when it
// cannot be created (or this build has no MP4 and Matroska).
std::unique_ptr<IMessageRecorder> OpenRecording(const std::string& path, int frameRate,
                                                std::string& error);

}  // namespace vantrel::tools
