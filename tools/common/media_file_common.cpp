/*
 * Chooses the recording format from a file name's extension and opens the matching recorder,
 * handing it back as an IMessageRecorder.
 */
#include <algorithm>
#include <cctype>

#include "tools/common/media_file.h"

namespace vantrel::tools {

RecordingKind RecordingKindOf(const std::string& path) {
    // Looking for separators too keeps a dot in a directory name from counting: "out.mp4/share"
    // stops at the slash and gives kMessages.
    const auto dot = path.find_last_of("./\\");
    if (dot == std::string::npos || path[dot] != '.') return RecordingKind::kMessages;
    std::string extension = path.substr(dot + 1);
    // tolower needs an unsigned char value; a negative char would be undefined.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "mp4") return RecordingKind::kMp4;
    if (extension == "mkv") return RecordingKind::kMatroska;
    return RecordingKind::kMessages;
}

std::unique_ptr<IMessageRecorder> OpenRecording(const std::string& path, int frameRate,
                                                std::string& error) {
    const RecordingKind kind = RecordingKindOf(path);
    if (kind == RecordingKind::kMessages) {
        auto writer = std::make_unique<RecordingWriter>();
        if (!writer->Open(path, error)) return nullptr;
        return writer;
    }
    auto writer = std::make_unique<CMediaFileWriter>();
    if (!writer->Open(path, kind, frameRate, error)) return nullptr;
    return writer;
}

}  // namespace vantrel::tools
