// Fuzz target for the reader of `--record` files (vantrel-dump and whatever
// replays a recording): the whole input is the file. Besides the sanitizers it
// checks that the records read, written again after the header, are exactly
// the file's bytes up to where the reader stopped, that it stops cleanly only
// at the end of the file, and that an error stays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/common/byte_order.h"
#include "tools/common/recording.h"

namespace {

using namespace vantrel::tools;

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    std::istringstream in(file);
    RecordingReader reader(in);
    Record record;
    if (!reader.ReadHeader()) {
        Check(!reader.Error().empty() && reader.ErrorOffset() <= size);
        Check(reader.Next(record) == RecordingReader::Result::kError);
        return 0;
    }
    Check(reader.Version() == kRecordingVersion);
    const std::uint64_t headerSize = LoadLe16(file.data() + 10);
    Check(headerSize >= kRecordingHeaderSize && headerSize <= size);

    std::uint64_t at = headerSize;
    RecordingReader::Result r;
    while ((r = reader.Next(record)) == RecordingReader::Result::kRecord) {
        Check(record.offset == at);
        Check(record.message.size() <= kMaxRecordLength);
        std::string again;
        AppendLe64(again, record.timeUs);
        AppendLe32(again, static_cast<std::uint32_t>(record.channelType));
        AppendLe32(again, static_cast<std::uint32_t>(record.message.size()));
        again += record.message;
        Check(at + again.size() <= size);
        Check(std::string_view(file).substr(at, again.size()) == again);
        at += again.size();
    }
    if (r == RecordingReader::Result::kEnd) {
        Check(at == size);
    } else {
        // The broken record starts where the last whole one ended.
        Check(at < size && reader.ErrorOffset() == at && !reader.Error().empty());
        Check(reader.Next(record) == RecordingReader::Result::kError);
    }
    return 0;
}
