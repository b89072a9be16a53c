#pragma once
#include <cstdint>

#include "util/h/vantrel_export.h"

// The framework's log. Every line goes through CRtLog::Instance()->TraceString.
// Levels used by the library: 0 for byte-stream and message-block faults, 2 for
// every engine event (failures included).
//
// By default each line is written to stderr with the wall-clock time, the level
// and the calling thread's id. A host program (or a test) installs its own sink
// with SetSink; the sink then receives every line instead, on the thread that
// wrote it, possibly on several threads at once.
class VANTREL_API CRtLog {
public:
    // Called with the level and the NUL-terminated text of one line. The text is
    // valid only during the call. Must be thread-safe.
    using Sink = void (*)(void* context, int level, const char* text);

    // The process-wide log; never null.
    static CRtLog* Instance();

    // Writes one line. `reserved` is always 0 in the library.
    void TraceString(int level, int reserved, const char* text);

    // Installs `sink` (null restores the default stderr sink). Returns after any
    // line in progress through the old sink has been written, so a sink may be
    // destroyed once SetSink has replaced it. (Lines that the calling thread is
    // itself writing through the old sink, when a sink calls SetSink, are not
    // waited for.) Any thread may call it.
    void SetSink(Sink sink, void* context);

    // Lines above this level are dropped before they reach the sink. Default:
    // every level passes.
    void SetMaxLevel(int level);

    // Address of the log's file-name array (empty: the log writes no file).
    const char* GetFileName() const;

    // Builds one line in a caller-owned buffer. It never writes past the buffer
    // and always leaves NUL-terminated text; a line too long for the buffer is cut.
    // A null buffer or size 0 is safe: nothing is written and operator char*
    // yields an empty text. The buffer must outlive the recorder and its copies;
    // one thread uses a recorder at a time.
    class VANTREL_API CRtLogRecorder {
    public:
        CRtLogRecorder(char* buffer, std::uint32_t size);
        // A copy writes into the same caller buffer as the original.
        CRtLogRecorder(const CRtLogRecorder& other);
        CRtLogRecorder& operator=(const CRtLogRecorder& other);
        virtual ~CRtLogRecorder();

        CRtLogRecorder& operator<<(const char* text);     // as is; null writes "(null)"
        CRtLogRecorder& operator<<(int value);            // signed decimal
        CRtLogRecorder& operator<<(std::uint32_t value);  // unsigned decimal
        CRtLogRecorder& operator<<(std::uint16_t value);  // unsigned decimal
        CRtLogRecorder& operator<<(const void* address);  // 0x followed by hex digits

        // The text so far, NUL-terminated (the caller's buffer).
        operator char*();

    private:
        void Append(const char* text, std::uint32_t length);

        char* m_pBuffer;          // caller's buffer, not owned
        std::uint32_t m_nSize;    // its size in bytes
        std::uint32_t m_nLength;  // text length so far, always < m_nSize when m_nSize > 0
        std::uint8_t m_bCut;      // 1 once text was cut to fit
    };

private:
    CRtLog();
    char m_szFileName[256];  // empty: the log writes no file
};
