// The update check: asks the cloud API which client release is current for this machine
// ("DescribeClientRelease") and decides whether anything has to be installed.
//
// The check does not talk HTTP itself. It posts through Poster, which the API client
// implements; this module never depends on the client, so the interface lives here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "desktop/release/release.h"
#include "er/er.h"

namespace desktop {

// A request body: a JSON object whose members are written in the order they were added.
using RequestBody = nlohmann::ordered_json;

// One post and whether its failure may pass by itself: no answer at all (connection,
// TLS, time-out, a body cut off), or an answer with HTTP status 5xx or 429. A refusal
// by the service, any other 4xx, an invalid answer and a cancelled context are not.
// retryAfter is the pause a 429 or 503 answer asked for (its Retry-After, in seconds or as a
// date), when it asked for one.
struct PostTry {
  er::Result<std::string> data;
  bool transient = false;
  std::optional<std::chrono::seconds> retryAfter{};
};

// The one operation through which the check reaches the API.
class Poster {
 public:
  virtual ~Poster() = default;
  // Sends action with body (encoded as a JSON object) without user authentication and
  // returns the response envelope's data member as raw JSON text, never empty on
  // success.
  virtual er::Result<std::string> PostPublic(const base::ContextPtr& ctx, std::string_view action,
                                             const RequestBody& body) = 0;
  // PostPublic that also says whether a failure was transient. A poster that cannot
  // tell calls no failure transient.
  virtual PostTry TryPostPublic(const base::ContextPtr& ctx, std::string_view action, const RequestBody& body) {
    return {PostPublic(ctx, action, body), false};
  }
};

// Members keep the product's shared design names.
struct CheckResult {
  std::string Current;          // the version reported to the service; may be empty
  desktop::Release Release;     // the manifest as received, components in the server's order
  bool Available = false;       // the release should be applied
  bool CanApply = false;        // an install directory with update.exe was found
  bool UpdaterMissing = false;  // !CanApply
  std::string InstallDir;       // empty when none was found
};

// Asks the service for the current release and compares it with the install directory
// that DiscoverInstallDir finds. current is the installed application version as the
// caller knows it (empty in bootstrap mode). The result comes back on every path, so the
// pair carries both: Current, InstallDir, CanApply and UpdaterMissing always, Release and
// Available only without an error. Errors: "auth.notConfigured" (no poster),
// "update.checkFailed" (the post failed), "update.responseInvalid" (manifest refused).
// A transient failure of the post is tried again after 1 s and after 3 s more, with the
// same trace id; the pauses end early when ctx is done.
[[nodiscard]] std::pair<CheckResult, er::Error> Check(const base::ContextPtr& ctx, Poster* poster,
                                                      std::string_view current);

}  // namespace desktop
