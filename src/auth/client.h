// The cloud API client. Every action goes by POST to <BaseUrl>/app with its name in
// "X-Api-Action" and its arguments as a JSON body; every answer is the same envelope
// {"Code", "Message", "TraceId", "Data"}, and only Code "Success" is a success,
// whatever the HTTP status says.
//
// The client is the update check's desktop::Poster: this module builds on desktop,
// never the other way round.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "auth/config.h"
#include "base/context.h"
#include "desktop/transfer/check.h"
#include "er/er.h"

namespace auth {

// A request body: a JSON object whose members go out in the order they were added.
using RequestBody = desktop::RequestBody;
// Extra request headers, name -> value.
using HeaderMap = std::map<std::string, std::string>;

class Client;
// A client for cfg: 30-second timeout, language "zh", no identity.
std::unique_ptr<Client> NewClient(const Config& cfg);

// Made only by NewClient and used through a pointer. Requests may run on several
// threads at once; the setters are for before the client is shared.
class Client final : public desktop::Poster {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "en" or "zh" after trimming (exact case); any other value is ignored.
  void SetLang(std::string_view lang);
  // Stores each value trimmed; an empty one suppresses its header.
  void SetClientIdentity(std::string_view version, std::string_view os, std::string_view arch);

  // postRequest without a token or extra headers. On success the envelope's Data as JSON
  // text, never empty ("{}" when it is absent or null).
  er::Result<std::string> PostPublic(const base::ContextPtr& ctx, std::string_view action,
                                     const RequestBody& body) override;
  // PostPublic, and whether its failure was transient: no answer (connection, TLS,
  // time-out, body unreadable; not a finished context), or an answer with HTTP status
  // 5xx or 429 whatever its body. The client itself never sends a request twice.
  desktop::PostTry TryPostPublic(const base::ContextPtr& ctx, std::string_view action,
                                 const RequestBody& body) override;
  // postRequest without extra headers; accessToken may be empty.
  er::Result<std::string> post(const base::ContextPtr& ctx, std::string_view action, const RequestBody& body,
                               std::string_view accessToken);
  // One exchange. Errors: the body encoder's or the request builder's error unchanged;
  // "auth.networkError" (no response, body unreadable), "auth.responseInvalid",
  // "auth.unauthorized", "auth.apiError". extraHeaders may be null.
  er::Result<std::string> postRequest(const base::ContextPtr& ctx, std::string_view action, const RequestBody& body,
                                      std::string_view accessToken, const HeaderMap* extraHeaders);

  const Config& Cfg() const { return cfg; }
  const std::string& Lang() const { return lang; }
  const std::string& ClientVersion() const { return clientVersion; }
  const std::string& ClientOs() const { return clientOs; }
  const std::string& ClientArch() const { return clientArch; }
  std::chrono::milliseconds Timeout() const { return client.timeout; }

 private:
  friend std::unique_ptr<Client> NewClient(const Config& cfg);
  explicit Client(const Config& c);

  // postRequest with the verdict of TryPostPublic.
  desktop::PostTry exchange(const base::ContextPtr& ctx, std::string_view action, const RequestBody& body,
                            std::string_view accessToken, const HeaderMap* extraHeaders);

  // What the HTTP layer needs beyond each request; it keeps no connections of its own.
  struct HttpClient {
    std::chrono::milliseconds timeout{0};
  };

  // Members as the product's shared design names them.
  Config cfg;
  HttpClient client;
  std::string lang;
  std::string clientVersion;
  std::string clientOs;
  std::string clientArch;
};

}  // namespace auth
