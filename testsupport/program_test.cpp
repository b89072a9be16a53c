/*
 * Gives program tests a scratch folder and helpers that read results back from the file system,
 * /proc and printed summaries.
 */
#include "testsupport/program_test.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace vantrel::testing {

void ProgramTest::SetUp() {
    std::string pattern = ::testing::TempDir() + "/" + m_strPrefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
}

void ProgramTest::TearDown() {
    if (!HasFailure() && !dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

std::vector<std::string> Pngs(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
                out.push_back(folder + "/" + name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name in parentheses may itself contain spaces or ')', so fields are counted from
    // the last ')'. Skipping ") " lands on field 3, hence the loop's start; 14 and 15 are user and
    // system time in clock ticks. At 100 ticks a second, 250 and 50 give 3.0.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes the first match. `row` must have no capturing group of its own, since m[1] is read as the
// number.
double SummaryNumber(const std::string& summary, const std::string& row) {
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex(row + R"(\s+(inf|[0-9.]+))")))
        return std::nan("");
    return m[1] == "inf" ? INFINITY : std::stod(m[1]);
}

}  // namespace vantrel::testing
