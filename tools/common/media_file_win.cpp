// Windows builds of the tools have no libavformat: MP4 and Matroska
// recordings are refused when they are opened.
#include "tools/common/media_file.h"

namespace vantrel::tools {

struct CMediaFileWriter::Muxer {};

bool MediaFilesSupported() {
    return false;
}

CMediaFileWriter::CMediaFileWriter() = default;
CMediaFileWriter::~CMediaFileWriter() = default;

bool CMediaFileWriter::Open(const std::string& path, RecordingKind, int, std::string& error) {
    error = "cannot record " + path +
            ": MP4 and MKV recordings are not built into this program "
            "(record a .vtr file and convert it with vantrel-dump --h264)";
    return false;
}

void CMediaFileWriter::Record(int, const char*, std::uint32_t) {}

bool CMediaFileWriter::Close() {
    return true;
}

std::uint64_t CMediaFileWriter::Frames() const {
    return 0;
}

void CMediaFileWriter::OnFrame(const vantrel::protocol::AssembledFrame&, std::uint64_t) {}

bool CMediaFileWriter::WritePending(std::int64_t) {
    return false;
}

}  // namespace vantrel::tools
