// libFuzzer target for the API envelope: any bytes as the body of an answer, with the
// first byte choosing the HTTP status. Whatever comes back must be one of the client's
// outcomes and hold up to what its callers rely on. The same bytes also go through the
// Retry-After reader, which must never give a negative pause.
// Build and run (see fuzz/CMakeLists.txt):
//   cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
//   cmake --build build/fuzz --target envelope_fuzz
//   mkdir -p build/fuzz/corpus-envelope
//   build/fuzz/envelope_fuzz -max_total_time=120 build/fuzz/corpus-envelope fuzz/corpus/envelope
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/client_internal.h"
#include "base/json.h"
#include "trace/trace.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kFallback = "0123456789abcdef0123456789abcdef";

bool canonicalId(const std::string& id) {
  if (id.size() < 16 || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int status = data[0] % 2 == 0 ? 200 : (data[0] % 4 == 1 ? 401 : 500);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (body.size() > auth::kMaxResponseBytes) return 0;  // the client never reads more

  const std::chrono::sys_seconds now{std::chrono::seconds(1'800'000'000)};
  if (const auto pause = auth::parseRetryAfter(body, now)) check(pause->count() >= 0);
  if (const auto at = auth::parseHttpDate(body)) check(body.size() == 29 && body.ends_with(" GMT"));

  const auth::AnswerOutcome out = auth::interpretAnswer(status, "", body, kFallback);
  const auto env = auth::decodeEnvelope(body);
  check(out.decoded == env.has_value());
  if (!out.decoded) {
    check(!out.result && out.result.error().Code() == "auth.responseInvalid");
    check(out.result.error().GetParams().empty());
    return 0;
  }
  // An envelope always has a trace id: the fallback is a valid one.
  check(canonicalId(out.traceId));
  check(out.traceId == trace::Normalize(env->TraceId) || env->TraceId.empty() ||
        trace::Normalize(env->TraceId).empty());
  // Data is the exact text of one member's value, so one JSON value of its own.
  check(env->Data.empty() || body.find(env->Data) != std::string_view::npos);
  if (!env->Data.empty()) check(base::json::Parse(env->Data).has_value());

  if (out.result) {
    check(env->Code == "Success");
    check(!out.result->empty());
    check(base::json::Parse(*out.result).has_value());
    check(!out.rejected);
    return 0;
  }
  const er::Error& e = out.result.error();
  check(env->Code != "Success");
  if (e.Code() == "auth.unauthorized") {
    check(status == 401 || env->Code == "Unauthorized");
    check(e.GetParams().empty() && !out.rejected);
    return 0;
  }
  check(e.Code() == "auth.apiError" && out.rejected);
  check(status != 401 && env->Code != "Unauthorized");
  const er::Params& p = e.GetParams();
  check(p.count("message") == 1 && p.at("message") == out.message);
  check(p.count("traceId") == 1 && p.at("traceId") == out.traceId);
  check(!out.message.empty() || env->Code.empty());
  return 0;
}
