/*
 * Writes engine messages to a recording file and reads them back from an input stream. The writer
 * goes through Open, Record per message and Close under one mutex; the first failed write sets a
 * flag that stops further records and makes Close return false. The reader needs ReadHeader once,
 * then Next until it returns something other than kRecord. It counts the bytes taken in m_nOffset,
 * from which it reports where an error lies, and Fail makes that error stick.
 */
#include "tools/common/recording.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/common/byte_order.h"
#include "tools/common/output_folder.h"

namespace vantrel::tools {

namespace {
constexpr char kMagic[8] = {'V', 'T', 'R', 'L', 'R', 'E', 'C', '\0'};

// Steady clock, so a change of the system time can't make record times run backwards. Its epoch
// means nothing by itself: Record stores the difference from m_nStartUs.
std::uint64_t NowUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}
}  // namespace

RecordingWriter::~RecordingWriter() {
    Close();
}

bool RecordingWriter::Open(const std::string& path, std::string& error) {
    std::lock_guard lock(m_csFile);
    if (m_pFile) {
        error = "recording already open";
        return false;
    }
    m_pFile = CreateOutputFile(path);
    if (!m_pFile) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // The length is passed because the magic ends in a NUL that must be written too. 8 + 2 + 2 + 4
    // bytes make up the 16 of kRecordingHeaderSize.
    std::string header(kMagic, sizeof kMagic);
    AppendLe16(header, kRecordingVersion);
    AppendLe16(header, kRecordingHeaderSize);
    AppendLe32(header, 0);
    if (std::fwrite(header.data(), 1, header.size(), m_pFile) != header.size()) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        std::fclose(m_pFile);
        m_pFile = nullptr;
        return false;
    }
    m_nStartUs = NowUs();
    m_nRecords = 0;
    m_bFailed = false;
    return true;
}

void RecordingWriter::Record(int channelType, const char* data, std::uint32_t length) {
    if (length > kMaxRecordLength) return;  // no engine message is that long
    std::string header;
    header.reserve(kRecordHeaderSize);
    std::lock_guard lock(m_csFile);
    if (!m_pFile || m_bFailed) return;
    // The clock is read under the lock: read before it, two threads could write their records in
    // the opposite order of their times.
    AppendLe64(header, NowUs() - m_nStartUs);
    AppendLe32(header, static_cast<std::uint32_t>(channelType));
    AppendLe32(header, length);
    if (std::fwrite(header.data(), 1, header.size(), m_pFile) != header.size() ||
        std::fwrite(data, 1, length, m_pFile) != length) {
        // Part of the record may be in the file by now. Anything appended would be read as the
        // rest of it, so later calls write nothing.
        m_bFailed = true;
        return;
    }
    ++m_nRecords;
}

bool RecordingWriter::Close() {
    std::lock_guard lock(m_csFile);
    if (!m_pFile) return !m_bFailed;
    // fclose writes out what stdio still buffers, so a full disk may show only here. The pointer
    // is invalid afterwards even on failure; once it is cleared, a second Close, such as the
    // destructor's, just returns the same result.
    if (std::fclose(m_pFile) != 0) m_bFailed = true;
    m_pFile = nullptr;
    return !m_bFailed;
}

std::uint64_t RecordingWriter::Records() const {
    std::lock_guard lock(m_csFile);
    return m_nRecords;
}

bool RecordingReader::Fail(std::uint64_t offset, std::string text) {
    m_bFailed = true;
    m_nErrorOffset = offset;
    m_strError = std::move(text);
    return false;
}

std::size_t RecordingReader::ReadSome(char* out, std::size_t n) {
    m_In.read(out, static_cast<std::streamsize>(n));
    const auto got = static_cast<std::size_t>(m_In.gcount());
    m_nOffset += got;
    return got;
}

bool RecordingReader::ReadHeader() {
    char header[kRecordingHeaderSize];
    const std::size_t got = ReadSome(header, sizeof header);
    if (got < 8 || std::memcmp(header, kMagic, 8) != 0)
        return Fail(0, "not a Vantrel recording (bad magic)");
    if (got < sizeof header)
        return Fail(got, "truncated file header (" + std::to_string(got) + " of 16 bytes)");
    m_nVersion = LoadLe16(header + 8);
    const std::uint16_t headerSize = LoadLe16(header + 10);
    if (m_nVersion != kRecordingVersion)
        return Fail(8, "unsupported recording version " + std::to_string(m_nVersion));
    if (headerSize < kRecordingHeaderSize)
        return Fail(10, "bad header size " + std::to_string(headerSize));
    // The check above keeps this subtraction from wrapping. A header size of 300 leaves 284 bytes
    // to skip, read as 256 and then 28.
    for (std::uint32_t skip = headerSize - kRecordingHeaderSize; skip > 0;) {
        char scratch[256];
        const std::size_t want = skip < sizeof scratch ? skip : sizeof scratch;
        const std::size_t n = ReadSome(scratch, want);
        if (n < want) return Fail(m_nOffset, "truncated file header");
        skip -= static_cast<std::uint32_t>(n);
    }
    return true;
}

RecordingReader::Result RecordingReader::Next(Record& out) {
    if (m_bFailed) return Result::kError;
    const std::uint64_t start = m_nOffset;
    char header[kRecordHeaderSize];
    const std::size_t got = ReadSome(header, sizeof header);
    if (got == 0) return Result::kEnd;
    if (got < sizeof header) {
        Fail(start, "truncated record header (" + std::to_string(got) + " of 16 bytes)");
        return Result::kError;
    }
    const std::uint32_t length = LoadLe32(header + 12);
    if (length > kMaxRecordLength) {
        Fail(start, "record length " + std::to_string(length) + " exceeds the limit of " +
                        std::to_string(kMaxRecordLength));
        return Result::kError;
    }
    out.offset = start;
    out.timeUs = LoadLe64(header);
    out.channelType = static_cast<std::int32_t>(LoadLe32(header + 8));
    // A length of 0 gives a record with an empty message. When the body falls short, `out` is
    // already overwritten, so its content counts just after kRecord.
    out.message.resize(length);
    const std::size_t body = ReadSome(out.message.data(), length);
    if (body < length) {
        Fail(start, "truncated record: " + std::to_string(length) + " message bytes announced, " +
                        std::to_string(body) + " present");
        return Result::kError;
    }
    return Result::kRecord;
}

}  // namespace vantrel::tools
