#pragma once
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "tools/common/recording.h"

// vantrel-view --play FILE: the messages of a recording (recording.h) handed
// out at the pace they were recorded, by the time stamp of each record. Main
// thread only.
namespace vantrel::tools {

class CRecordingPlayer {
public:
    // Opens `path` and reads its header; false with `error` set when it cannot
    // be read or is not a recording. The clock starts at the first record:
    // it is due at once, each later one as long after it as it was recorded.
    bool Open(const std::string& path, std::string& error);

    enum class Result {
        kRecord,   // `out` is due now
        kWaiting,  // the next record is due in WaitUs() microseconds
        kEnd,      // every record was handed out
        kError,    // the file breaks here: Error() says how and where
    };
    // The next record if it is due at `nowUs` (the tools' NowUs clock).
    Result Next(std::uint64_t nowUs, Record& out);
    std::uint64_t WaitUs() const { return m_nWaitUs; }
    const std::string& Error() const { return m_strError; }
    // The recorded time of the last record handed out, in microseconds since
    // the first.
    std::uint64_t PlayedUs() const { return m_nPlayedUs; }

private:
    std::ifstream m_In;
    std::unique_ptr<RecordingReader> m_pReader;
    std::string m_strPath;
    bool m_bHaveNext = false;  // m_Next is read and waits for its time
    Record m_Next;
    bool m_bStarted = false;
    std::uint64_t m_nFirstRecordUs = 0;  // the first record's time stamp
    std::uint64_t m_nStartUs = 0;        // when it was handed out
    std::uint64_t m_nWaitUs = 0;
    std::uint64_t m_nPlayedUs = 0;
    std::string m_strError;
};

}  // namespace vantrel::tools
