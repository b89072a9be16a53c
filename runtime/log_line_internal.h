#pragma once
#include <cstdint>

#include "util/h/RtLog.h"

// One log line of the library, built on the stack and written when the line
// object goes out of scope:
//
//     CRtLogLine(kRtLogLevelEvent) << "CVideoShare::Frame DataLen = " << length;
//
// The text is built with a CRtLog::CRtLogRecorder over a buffer of
// kRtLogLineSize bytes inside the object (a longer line is cut) and handed to
// CRtLog::Instance()->TraceString(level, 0, text) by the destructor. Used by one
// thread at a time; not copyable, so a line is written exactly once.
//
// Internal to the library: not installed.

// Size of the stack buffer every log line is built in.
constexpr std::uint32_t kRtLogLineSize = 2048;

// Byte-stream, message-block and thread-check faults.
constexpr int kRtLogLevelFault = 0;
// Every engine and capture event, failures included.
constexpr int kRtLogLevelEvent = 2;

class CRtLogLine {
public:
    explicit CRtLogLine(int level) : m_nLevel(level), m_Recorder(m_szBuffer, kRtLogLineSize) {}
    ~CRtLogLine() { CRtLog::Instance()->TraceString(m_nLevel, 0, m_Recorder); }
    CRtLogLine(const CRtLogLine&) = delete;
    CRtLogLine& operator=(const CRtLogLine&) = delete;

    // Appends as CRtLog::CRtLogRecorder does: text, int, std::uint32_t,
    // std::uint16_t or an address.
    template <typename T>
    CRtLogLine& operator<<(T value) {
        m_Recorder << value;
        return *this;
    }

private:
    const int m_nLevel;
    char m_szBuffer[kRtLogLineSize];
    CRtLog::CRtLogRecorder m_Recorder;  // writes into m_szBuffer
};
