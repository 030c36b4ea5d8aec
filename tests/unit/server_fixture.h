// A fixture base for the suites that talk to the loopback test server: one server
// (support/http_server.h) serves all tests of a suite, started before the first and stopped
// after the last, since a start costs a Python start-up (and more under Wine).
#pragma once

#include <gtest/gtest.h>

#include "support/http_server.h"

namespace ktest {

// With kTls the server also listens for HTTPS (see HttpTestServer).
template <bool kTls = false>
class ServerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new HttpTestServer(kTls); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Fails the test when the server did not start. An ASSERT in a helper ends only the helper:
  // call it from SetUp, or as ASSERT_NO_FATAL_FAILURE(RequireServer()) in a test body.
  static void RequireServer() { ASSERT_TRUE(server_->ok()) << "the test server did not start"; }

  static inline HttpTestServer* server_ = nullptr;
};

}  // namespace ktest
