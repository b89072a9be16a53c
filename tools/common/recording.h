#pragma once
#include <cstdint>
#include <cstdio>
#include <istream>
#include <mutex>
#include <string>

// The recording format of `--record FILE`: every engine message with its
// channel type and the time it was handed out. All integers little-endian.
//
// File header, 16 bytes:
//   0 magic "VTRLREC\0"(8)  8 version(2) = 1  10 header size(2) = 16
//   12 reserved(4) = 0
// Then records until the end of the file, each 16 + length bytes:
//   0 time(8): microseconds since the recording started
//   8 channel type(4, signed)  12 length(4), at most kMaxRecordLength
//   16 message(length)
// A reader of a later version skips header bytes beyond the 16 it knows.
namespace vantrel::tools {

constexpr std::uint16_t kRecordingVersion = 1;
constexpr std::uint32_t kRecordingHeaderSize = 16;
constexpr std::uint32_t kRecordHeaderSize = 16;
constexpr std::uint32_t kMaxRecordLength = 1u << 20;

// Where the sharing engine's messages are recorded (--record FILE): this
// format, or a video file (media_file.h). Record may be called from any
// thread (the engine's sink is called on the capture thread and the caller's
// thread at once); Close after the last Record.
class IMessageRecorder {
public:
    virtual ~IMessageRecorder() = default;
    virtual void Record(int channelType, const char* data, std::uint32_t length) = 0;
    // Flushes and closes; false when any write failed.
    virtual bool Close() = 0;
};

// Writes a recording; a mutex keeps records whole and in time order.
class RecordingWriter final : public IMessageRecorder {
public:
    RecordingWriter() = default;
    ~RecordingWriter() override;
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Creates `path` and writes the header; the clock starts now. false with
    // `error` set when the file cannot be written.
    bool Open(const std::string& path, std::string& error);
    void Record(int channelType, const char* data, std::uint32_t length) override;
    bool Close() override;
    std::uint64_t Records() const;

private:
    mutable std::mutex m_csFile;
    std::FILE* m_pFile = nullptr;  // Guarded by m_csFile.
    std::uint64_t m_nStartUs = 0;
    std::uint64_t m_nRecords = 0;  // Guarded by m_csFile.
    bool m_bFailed = false;        // Guarded by m_csFile.
};

struct Record {
    std::uint64_t offset = 0;  // of the record header in the file
    std::uint64_t timeUs = 0;
    int channelType = 0;
    std::string message;
};

// Reads a recording from an untrusted stream, one record at a time. A length
// is checked before anything is allocated for it.
class RecordingReader {
public:
    explicit RecordingReader(std::istream& in) : m_In(in) {}

    enum class Result { kRecord, kEnd, kError };
    // Reads and checks the file header. On false, Error() and ErrorOffset().
    bool ReadHeader();
    // The next record; kEnd at a clean end of file; kError (with Error() and
    // ErrorOffset(), the offset where the file stops making sense) for a
    // truncated or corrupt record. After kError every call returns kError.
    Result Next(Record& out);

    std::uint16_t Version() const { return m_nVersion; }
    const std::string& Error() const { return m_strError; }
    std::uint64_t ErrorOffset() const { return m_nErrorOffset; }

private:
    bool Fail(std::uint64_t offset, std::string text);
    // Reads up to n bytes; returns how many.
    std::size_t ReadSome(char* out, std::size_t n);

    std::istream& m_In;
    std::uint64_t m_nOffset = 0;
    std::uint16_t m_nVersion = 0;
    bool m_bFailed = false;
    std::string m_strError;
    std::uint64_t m_nErrorOffset = 0;
};

}  // namespace vantrel::tools
