/*
 * Replays a recording against a clock the caller supplies. Open must succeed before Next is
 * called, since it creates the reader. Next reads one record ahead and keeps it until its time has
 * come, so a waiting caller can ask again without losing it.
 */
#include "tools/view/playback.h"

#include <cerrno>
#include <cstring>

namespace vantrel::tools {

bool CRecordingPlayer::Open(const std::string& path, std::string& error) {
    m_strPath = path;
    m_In.open(path, std::ios::binary);
    if (!m_In) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    m_pReader = std::make_unique<RecordingReader>(m_In);
    if (!m_pReader->ReadHeader()) {
        error = path + ": " + m_pReader->Error() +
                " (--play reads recordings made with --record "
                "FILE.vtr)";
        return false;
    }
    return true;
}

CRecordingPlayer::Result CRecordingPlayer::Next(std::uint64_t nowUs, Record& out) {
    if (!m_bHaveNext) {
        switch (m_pReader->Next(m_Next)) {
            case RecordingReader::Result::kRecord:
                m_bHaveNext = true;
                break;
            case RecordingReader::Result::kEnd:
                return Result::kEnd;
            case RecordingReader::Result::kError:
                m_strError = m_strPath + ": " + m_pReader->Error() + " at offset " +
                             std::to_string(m_pReader->ErrorOffset());
                return Result::kError;
        }
    }
    // The first record ties the two clocks together: its time stamp and the caller's `nowUs`
    // become the zero points.
    if (!m_bStarted) {
        m_bStarted = true;
        m_nFirstRecordUs = m_Next.timeUs;
        m_nStartUs = nowUs;
    }
    // A time stamp earlier than the first (a hand-made file) is due at once.
    const std::uint64_t at =
        m_Next.timeUs > m_nFirstRecordUs ? m_Next.timeUs - m_nFirstRecordUs : 0;
    // With a first stamp of 5000000, a start at 100000 and a stamp of 5040000, the record is due
    // at 140000; asked at 130000, the wait is 10000. Counting from the fixed start keeps late
    // calls from adding up.
    const std::uint64_t due = m_nStartUs + at;
    if (nowUs < due) {
        m_nWaitUs = due - nowUs;
        return Result::kWaiting;
    }
    m_bHaveNext = false;
    m_nPlayedUs = at;
    out = std::move(m_Next);
    return Result::kRecord;
}

}  // namespace vantrel::tools
