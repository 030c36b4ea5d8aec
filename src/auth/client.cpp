#include "auth/client.h"
#include "auth/client_internal.h"
#include "auth/config_internal.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "auth/api_error.h"
#include "base/escape.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/url.h"
#include "log/context_log.h"
#include "platform/http.h"
#include "trace/trace.h"

namespace auth {

namespace {

constexpr std::string_view kEndpoint = "/app";
constexpr std::string_view kSuccess = "Success";

// ---- request body ----

// Objects keep their members' order; scalars go through the standard encoder.
std::expected<void, std::string> appendJson(std::string& out, const RequestBody& v) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      base::json::AppendString(out, it.key());
      out += ':';
      if (auto r = appendJson(out, it.value()); !r) return r;
    }
    out += '}';
    return {};
  }
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      if (auto r = appendJson(out, e); !r) return r;
    }
    out += ']';
    return {};
  }
  if (v.is_string()) {
    base::json::AppendString(out, v.get_ref<const std::string&>());
    return {};
  }
  auto enc = base::json::Encode(base::json::Value(v));
  if (!enc) return std::unexpected(enc.error());
  out += *enc;
  return {};
}

er::Result<std::string> encodeBody(const RequestBody& body) {
  std::string out;
  if (auto r = appendJson(out, body); !r) return std::unexpected(er::Error::Message(r.error()));
  return out;
}

// ---- headers ----

// Set replaces the value of a header already there, keeping its place.
void setHeader(std::vector<platform::HttpHeader>& headers, std::string name, std::string value) {
  for (auto& h : headers) {
    if (base::EqualFold(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Why a header cannot go on the wire ("" when it can): a value with a line break would
// start a header of its own.
std::string headerProblem(const platform::HttpHeader& h) {
  if (h.name.empty() ||
      !std::all_of(h.name.begin(), h.name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return base::Sprintf("invalid header field name %q", h.name);
  }
  for (char ch : h.value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return base::Sprintf("invalid header field value for %q", h.name);
  }
  return {};
}

// ---- transport ----

// The transfer's error text; a finished context says why it ended.
std::string transportText(const platform::HttpError& e, const base::ContextPtr& ctx) {
  platform::SysError sys = e.sys;
  const bool byContext = e.failure == platform::HttpFailure::Canceled || e.failure == platform::HttpFailure::Timeout;
  if (byContext && ctx->Done()) sys.message = std::string(base::ContextErrText(ctx->Err()));
  return sys.Text();
}

// The request's limit: the client's timeout, or less when the context ends sooner.
std::chrono::milliseconds timeoutFor(std::chrono::milliseconds limit, const base::ContextPtr& ctx) {
  const auto deadline = ctx->GetDeadline();
  if (!deadline) return limit;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // Zero would mean no limit at all.
  return std::clamp(left, std::chrono::milliseconds(1), limit);
}

er::Error networkError(const base::ContextPtr& ctx, std::string_view what, std::string_view action,
                       const std::string& detail) {
  if (what == "read") {
    klog::WarnContextf(ctx, "auth api read error action=%s err=%v", action, base::EscapeControls(detail));
  } else {
    klog::WarnContextf(ctx, "auth api network error action=%s err=%v", action, base::EscapeControls(detail));
  }
  return er::New(std::string(kNetworkError)).WithParams({{"detail", detail}});
}

}  // namespace

// ---- envelope ----

std::optional<apiEnvelope> decodeEnvelope(std::string_view body) {
  auto parsed = base::json::Reader::Parse(body);
  if (!parsed) return std::nullopt;
  base::json::Reader& r = *parsed;
  // A body of just null is no envelope either: it carries no code to judge it by.
  if (!r.IsObject()) return std::nullopt;
  apiEnvelope env;
  r.String("Code", &env.Code);
  r.String("Message", &env.Message);
  r.String("TraceId", &env.TraceId);
  env.Data = r.Raw("Data").value_or("");
  if (!r.ok()) return std::nullopt;
  return env;
}

AnswerOutcome interpretAnswer(int status, std::string_view headerTraceId, std::string_view body,
                              std::string_view fallbackTraceId) {
  AnswerOutcome out{.result = std::unexpected(er::New(std::string(kResponseInvalid)))};
  // The status is not consulted before the envelope: a proxy's HTML page on 401 is not
  // an answer of the API.
  auto env = decodeEnvelope(body);
  if (!env) return out;
  out.decoded = true;
  out.traceId = resolveResponseTraceId(fallbackTraceId, headerTraceId, env->TraceId);
  out.code = env->Code;
  if (env->Code == kSuccess) {
    out.result = env->Data.empty() || env->Data == "null" ? std::string("{}") : std::move(env->Data);
  } else if (unauthorizedFromResponse(status, env->Code)) {
    out.result = std::unexpected(unauthorizedError());
  } else {
    out.rejected = true;
    out.message = base::Trimmed(env->Message);
    if (out.message.empty()) out.message = env->Code;
    out.result = std::unexpected(apiRejectedError(out.message, out.traceId));
  }
  return out;
}

// Own code: WinHTTP's date reader accepts any text (Wine answers garbage with the current time).
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view s) {
  using namespace std::chrono;
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3)) == std::end(kDays)) return std::nullopt;
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), s.substr(8, 3));
  if (month == std::end(kMonths)) return std::nullopt;
  const auto number = [s](std::size_t at, std::size_t len) -> int {
    int n = 0;
    for (char c : s.substr(at, len)) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const int d = number(5, 2), y = number(12, 4), hh = number(17, 2), mm = number(20, 2), ss = number(23, 2);
  if (d < 0 || y < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60) return std::nullopt;
  const year_month_day date{year{y}, std::chrono::month{static_cast<unsigned>(month - std::begin(kMonths) + 1)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(hh) + minutes(mm) + seconds(ss);
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  const std::string_view v = base::TrimSpace(value);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc::result_out_of_range) return std::chrono::seconds::max();
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return std::chrono::seconds(n);
  }
  const std::optional<std::chrono::sys_seconds> at = parseHttpDate(v);
  if (!at) return std::nullopt;
  if (*at <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(*at - now);
}

std::string resolveResponseTraceId(std::string_view fallback, std::string_view headerValue,
                                   std::string_view bodyValue) {
  for (std::string_view candidate : {bodyValue, headerValue, fallback}) {
    if (std::string id = trace::Normalize(candidate); !id.empty()) return id;
  }
  return {};
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// ---- one exchange ----

namespace {

// The headers of an API request: the standard ones, then the caller's extras.
std::vector<platform::HttpHeader> apiHeaders(const Client& c, std::string_view action, const std::string& traceId,
                                             std::string_view accessToken, const HeaderMap* extraHeaders) {
  std::vector<platform::HttpHeader> headers;
  setHeader(headers, "Content-Type", "application/json");
  setHeader(headers, "X-Api-Action", std::string(action));
  setHeader(headers, "X-Api-Version", std::string(kApiVersion));
  setHeader(headers, "X-Forwarded-Host", c.Cfg().TenantHost);
  setHeader(headers, "X-Trace-Id", traceId);
  if (!c.Lang().empty()) setHeader(headers, "Accept-Language", c.Lang());
  if (!c.ClientVersion().empty()) setHeader(headers, "X-Client-Version", c.ClientVersion());
  if (!c.ClientOs().empty()) setHeader(headers, "X-Client-Os", c.ClientOs());
  if (!c.ClientArch().empty()) setHeader(headers, "X-Client-Arch", c.ClientArch());
  if (!accessToken.empty()) setHeader(headers, "Authorization", "Bearer " + std::string(accessToken));
  if (extraHeaders != nullptr) {
    // Last, so that a caller's header replaces a standard one of the same name.
    for (const auto& [name, value] : *extraHeaders) {
      const std::string key = base::Trimmed(name);
      if (key.empty() || base::TrimSpace(value).empty()) continue;
      setHeader(headers, canonicalHeaderKey(key), value);
    }
  }
  return headers;
}

// Why the request is not sent, "" when it is: nothing goes out for a finished context,
// a header that would break the request apart or an address no server answers.
std::string sendRefusal(const base::ContextPtr& ctx, const platform::HttpRequest& request,
                        const base::url::HttpTargetCheck& target) {
  if (ctx->Done()) return std::string(base::ContextErrText(ctx->Err()));
  for (const auto& h : request.headers) {
    if (std::string why = headerProblem(h); !why.empty()) return why;
  }
  if (target.verdict == base::url::HttpTarget::Refused) return target.why;
  // Tokens and release answers cross the network only over TLS; plain http stays for a
  // server on this machine (development, the test stand-ins).
  if (const auto u = base::url::Parse(request.url); u && u->scheme == "http" && !isLoopbackHttpBase(request.url)) {
    return "plain http is refused for a host that is not loopback";
  }
  return {};
}

// What came back for one request: the head, and the body up to kMaxResponseBytes.
struct Answer {
  platform::HttpResponse head;
  std::string data;
  bool cut = false;  // the body went on beyond the cap: the rest stays unread
};

platform::HttpResult<platform::HttpResponse> sendCapped(const platform::HttpRequest& request, Answer& answer) {
  platform::HttpHandler handler;
  handler.on_response = [&](const platform::HttpResponse& r) {
    answer.head = r;
    return true;
  };
  handler.on_data = [&](std::string_view chunk) {
    const std::size_t room = kMaxResponseBytes - answer.data.size();
    if (chunk.size() > room) {
      answer.data.append(chunk.substr(0, room));
      answer.cut = true;
      return false;
    }
    answer.data.append(chunk);
    return true;
  };
  return platform::HttpSend(request, handler);
}

// A failed transfer as the operation's result; nullopt for a body stopped at the cap,
// whose first part is read as the answer.
std::optional<desktop::PostTry> transferFailure(const platform::HttpError& e, bool cut, const base::ContextPtr& ctx,
                                                std::string_view action) {
  // A transfer that broke off may go through next time; one the caller ended, a chain of
  // redirects that never ends, or a redirect to plain http that we refuse, will not.
  const bool transient = !ctx->Done() && e.failure != platform::HttpFailure::Canceled &&
                         e.failure != platform::HttpFailure::TooManyRedirects &&
                         e.failure != platform::HttpFailure::RefusedRedirect;
  switch (e.stage) {
    case platform::HttpStage::Build:
      return desktop::PostTry{std::unexpected(er::Lift(e.sys))};
    case platform::HttpStage::Send:
      return desktop::PostTry{std::unexpected(networkError(ctx, "send", action, transportText(e, ctx))), transient};
    case platform::HttpStage::Body:
      if (cut) return std::nullopt;
      return desktop::PostTry{std::unexpected(networkError(ctx, "read", action, transportText(e, ctx))), transient};
  }
  return std::nullopt;
}

// The answer as the operation's result, and whether a failure may pass by itself.
desktop::PostTry answerResult(const Answer& answer, const std::string& traceId, const base::ContextPtr& ctx,
                              std::string_view action) {
  const platform::HttpResponse& head = answer.head;
  AnswerOutcome out = interpretAnswer(head.status, head.headers.Get("X-Trace-Id").value_or(""), answer.data, traceId);
  if (out.decoded) {
    // From here on the operation's lines name the answer's trace id.
    const base::ContextPtr rctx = trace::With(ctx, out.traceId);
    if (out.rejected) {
      klog::WarnContextf(rctx, "auth api rejected action=%s code=%s message=%s", action, base::EscapeControls(out.code),
                         base::EscapeControls(out.message));
    }
  } else {
    // A gateway's 503 page or a proxy's 407 is no answer of the API; its status and type
    // are what tell them apart in the log.
    klog::WarnContextf(ctx, "auth api response is not an envelope action=%s status=%d content_type=%q", action,
                       head.status, head.headers.Get("Content-Type").value_or(""));
  }
  // A server or a gateway in front of it that is overloaded or restarting answers 5xx or
  // 429, whatever body it sends along; a success is a success whatever the status.
  const bool busy = (head.status >= 500 && head.status <= 599) || head.status == 429;
  const bool failed = !out.result.has_value();
  desktop::PostTry t{std::move(out.result), failed && busy};
  if (t.transient && (head.status == 429 || head.status == 503)) {
    if (const std::optional<std::string> v = head.headers.Get("Retry-After")) {
      t.retryAfter = parseRetryAfter(*v, std::chrono::system_clock::now());
    }
  }
  return t;
}

}  // namespace

// ---- client ----

std::unique_ptr<Client> NewClient(const Config& cfg) { return std::unique_ptr<Client>(new Client(cfg)); }

Client::Client(const Config& c) : cfg(c), lang("zh") { client.timeout = kRequestTimeout; }

void Client::SetLang(std::string_view l) {
  const std::string_view v = base::TrimSpace(l);
  if (v == "en" || v == "zh") lang = std::string(v);
}

void Client::SetClientIdentity(std::string_view version, std::string_view os, std::string_view arch) {
  clientVersion = base::Trimmed(version);
  clientOs = base::Trimmed(os);
  clientArch = base::Trimmed(arch);
}

er::Result<std::string> Client::PostPublic(const base::ContextPtr& ctx, std::string_view action,
                                           const RequestBody& body) {
  return postRequest(ctx, action, body, {}, nullptr);
}

desktop::PostTry Client::TryPostPublic(const base::ContextPtr& ctx, std::string_view action, const RequestBody& body) {
  return exchange(ctx, action, body, {}, nullptr);
}

er::Result<std::string> Client::post(const base::ContextPtr& ctx, std::string_view action, const RequestBody& body,
                                     std::string_view accessToken) {
  return postRequest(ctx, action, body, accessToken, nullptr);
}

er::Result<std::string> Client::postRequest(const base::ContextPtr& ctx, std::string_view action,
                                            const RequestBody& body, std::string_view accessToken,
                                            const HeaderMap* extraHeaders) {
  return std::move(exchange(ctx, action, body, accessToken, extraHeaders).data);
}

desktop::PostTry Client::exchange(const base::ContextPtr& ctx, std::string_view action, const RequestBody& body,
                                  std::string_view accessToken, const HeaderMap* extraHeaders) {
  using Try = desktop::PostTry;
  // The caller's trace id when it has one: it goes out with the request and onto our lines.
  const auto [tctx, traceId] = trace::Ensure(ctx);

  platform::HttpRequest request;
  request.method = "POST";
  request.url = cfg.BaseUrl + std::string(kEndpoint);
  auto encoded = encodeBody(body);
  if (!encoded) return Try{std::unexpected(encoded.error())};
  request.body = std::move(*encoded);
  // Only an address that is no URL at all stops the request from being built; one with
  // another scheme or without a host fails in sending, like any address without an answer.
  const base::url::HttpTargetCheck target = base::url::CheckHttpTarget(request.url);
  if (target.verdict == base::url::HttpTarget::Unparsable) {
    return Try{std::unexpected(er::Errorf("parse %q: %s", request.url, target.why))};
  }
  request.headers = apiHeaders(*this, action, traceId, accessToken, extraHeaders);
  // A request refused before sending fails like a connection that never got an answer,
  // but it would not pass by itself: it is not transient.
  if (std::string why = sendRefusal(tctx, request, target); !why.empty()) {
    return Try{std::unexpected(
        networkError(tctx, "send", action, base::Sprintf("%s %s: %s", request.method, request.url, why)))};
  }
  request.timeout = timeoutFor(client.timeout, tctx);
  request.canceled = [tctx] { return tctx->Done(); };

  Answer answer;
  auto sent = sendCapped(request, answer);
  if (!sent) {
    if (std::optional<Try> failed = transferFailure(sent.error(), answer.cut, tctx, action)) return std::move(*failed);
  }
  return answerResult(answer, traceId, tctx, action);
}

}  // namespace auth
