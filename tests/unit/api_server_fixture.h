// A fixture for tests of the API client and the calls built on it: the loopback test
// server's /api/KEY routes act as the API base address (a canned answer stored per key,
// the last request kept), and every line logged through the test context is recorded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/client.h"
#include "base/context.h"
#include "base/json.h"
#include "base/unicode.h"
#include "log/context_log.h"
#include "log_recorder.h"
#include "platform/http.h"
#include "platform/process.h"
#include "server_fixture.h"
#include "support/http_server.h"

namespace ktest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One canned answer of the server's /api/KEY route.
struct Answer {
  int status = 200;
  std::string body;
  Pairs headers{};
  int delayMs = 0;
  long long length = -1;  // a declared length other than the body's: the body is cut short
};

// The last request the server received for a key; status 404 when there was none.
struct SeenRequest {
  int status = 0;
  std::string method, path, body;
  Pairs headers;

  // The value of header name (any case); nothing when it was not sent.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (base::EqualFold(n, name)) return v;
    }
    return std::nullopt;
  }
};

class ApiServerTest : public ServerFixture<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RequireServer());
    if (HasFatalFailure()) return;
    NewKey();
    auto [ctx, holder] = klog::EnsureMessage(base::Background());
    holder->WithLogger(rec_);
    ctx_ = ctx;
  }

  // A fresh base address on the server: no answer stored, no request seen.
  void NewKey() {
    static std::atomic<int> counter{0};
    key_ = std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(counter++);
  }

  // Stores the answer for this test's key.
  void Serve(const Answer& a) {
    base::json::Value canned = {{"status", a.status}, {"body", a.body}, {"delay_ms", a.delayMs}};
    canned["headers"] = base::json::Value::array();
    for (const auto& [n, v] : a.headers) canned["headers"].push_back({n, v});
    if (a.length >= 0) canned["length"] = a.length;
    platform::HttpRequest put;
    put.method = "PUT";
    put.url = server_->Url("/api/" + key_);
    put.body = canned.dump();
    put.timeout = std::chrono::seconds(30);
    auto r = platform::HttpFetch(put);
    ASSERT_TRUE(r && r->response.status == 200) << "cannot store the answer";
  }

  // A client whose base address is this test's key on the server.
  std::unique_ptr<auth::Client> Client(const std::string& tenant = "tenant.example") const {
    auth::Config cfg;
    cfg.BaseUrl = server_->Url("/api/" + key_);
    cfg.TenantHost = tenant;
    return auth::NewClient(cfg);
  }

  SeenRequest LastRequest() const {
    platform::HttpRequest get;
    get.url = server_->Url("/api/" + key_ + "/request");
    get.timeout = std::chrono::seconds(30);
    auto r = platform::HttpFetch(get);
    SeenRequest s;
    if (!r) return s;
    s.status = r->response.status;
    if (s.status != 200) return s;
    auto v = base::json::Parse(r->body);
    if (!v) return s;
    s.method = (*v)["method"].get<std::string>();
    s.path = (*v)["path"].get<std::string>();
    s.body = (*v)["body"].get<std::string>();
    for (const auto& h : (*v)["headers"]) s.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    return s;
  }

  std::string key_;
  std::shared_ptr<RecordingLogger> rec_ = std::make_shared<RecordingLogger>();
  base::ContextPtr ctx_;
};

}  // namespace ktest
