#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "testsupport/require_environment.h"
#include "testsupport/xvfb_test_server.h"

namespace vantrel::quimbro::testing {

// One test X server (XvfbServer or ResizableXServer) of kWidth x kHeight for
// a whole suite, started before its first test and stopped after its last,
// and a fresh client connection for each test. SetUp skips the test, with the
// reason, when the server did not start; a derived SetUp calls it first and
// returns when IsSkipped() or HasFatalFailure().
template <typename Server, int kWidth, int kHeight, typename Base = ::testing::Test>
class SharedXServerTest : public Base {
protected:
    static void SetUpTestSuite() { s_server = new Server(kWidth, kHeight); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        if (!s_server->IsRunning()) VANTREL_MISSING_TEST_ENVIRONMENT(s_server->Error());
        m_pClient = std::make_unique<XTestClient>(s_server->Display());
        ASSERT_TRUE(m_pClient->IsConnected());
    }
    bool Ready() const { return !this->IsSkipped() && !this->HasFatalFailure(); }

    static inline Server* s_server = nullptr;
    std::unique_ptr<XTestClient> m_pClient;
};

}  // namespace vantrel::quimbro::testing
