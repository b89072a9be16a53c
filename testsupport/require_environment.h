#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// For a test that needs an outside program (Xvfb, ffmpeg, ffprobe) which is
// missing or does not come up. With VANTREL_REQUIRE_TEST_ENV=1 in the
// environment (scripts/test.sh sets it, so CI does) the test fails: a missing
// package must not shrink the run. Otherwise, as on a developer's machine
// without the package, the test is skipped.
//
// Used in place of GTEST_SKIP() in a function returning void (a test body or
// SetUp); `why` is anything a gtest message takes:
//     if (!server.IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(server.Error());
namespace vantrel::testing {

inline bool IsTestEnvironmentRequired() {
    const char* value = std::getenv("VANTREL_REQUIRE_TEST_ENV");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace vantrel::testing

#define VANTREL_MISSING_TEST_ENVIRONMENT(why)                                          \
    do {                                                                               \
        if (::vantrel::testing::IsTestEnvironmentRequired()) {                         \
            GTEST_FAIL() << why                                                        \
                         << " (VANTREL_REQUIRE_TEST_ENV=1: the test environment must " \
                            "come up; install scripts/debian-packages.txt)";           \
        } else {                                                                       \
            GTEST_SKIP() << why;                                                       \
        }                                                                              \
    } while (0)
