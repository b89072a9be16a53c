#pragma once
// What the tests of the project's programs share, POSIX only: a private folder
// per test, the PNGs a tool wrote, a process's CPU time and the numbers of a
// tool's summary. The programs themselves run through child_process.h.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/child_process.h"

namespace vantrel::testing {

// A test with a new folder of its own under gtest's temporary folder, named
// `prefix` and a unique end; removed after a test that passed, kept for a look
// after one that failed.
class ProgramTest : public ::testing::Test {
protected:
    explicit ProgramTest(std::string prefix) : m_strPrefix(std::move(prefix)) {}
    void SetUp() override;
    void TearDown() override;

    std::string dir;  // the folder; set by SetUp

private:
    std::string m_strPrefix;
};

// The .png files in `folder`, as paths, sorted by name; empty when there is no
// such folder.
std::vector<std::string> Pngs(const std::string& folder);

// The seconds of CPU time (user and system) process `pid` has used so far,
// from /proc; -1 when it cannot be read.
double CpuSeconds(pid_t pid);

// The number after `row` (a regular expression) in a tool's summary: "inf" is
// infinity, NaN when the row is not there.
double SummaryNumber(const std::string& summary, const std::string& row);

}  // namespace vantrel::testing
