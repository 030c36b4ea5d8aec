#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http_internal.h"
#include "platform/unique_resource_internal.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace platform::http_internal {

namespace {

using namespace std::chrono_literals;

// A session or connection handle, closed on every path.
struct InternetHandleTraits {
  using Handle = HINTERNET;
  static constexpr Handle kNone = nullptr;
  static bool Valid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { WinHttpCloseHandle(h); }
};
using InternetHandle = detail::UniqueResource<InternetHandleTraits>;

// What the caller's thread and WinHTTP's callback threads share about one request. The
// request runs asynchronously so that the caller can stop waiting at once when the
// request is cancelled or its time is up: a blocked synchronous call cannot be relied
// on to return when its handle is closed. An operation still pending then completes
// into this state later, so the state (and the body buffer WinHTTP may still write
// to) lives until WinHTTP announces that the request handle is closing.
struct AsyncState {
  std::mutex mu;
  std::condition_variable cv;
  bool completed = false;                                        // the step in progress has completed
  DWORD error = 0;                                               // its error; 0 for success
  DWORD count = 0;                                               // bytes available or read
  std::vector<char> buffer = std::vector<char>(kHttpChunkSize);  // one buffer for the whole body

  void begin() {
    std::lock_guard<std::mutex> lock(mu);
    completed = false;
    error = 0;
    count = 0;
  }
  void complete(DWORD err, DWORD n) {
    {
      std::lock_guard<std::mutex> lock(mu);
      completed = true;
      error = err;
      count = n;
    }
    cv.notify_all();
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;  // session and connection handles carry no state
  auto* owner = reinterpret_cast<std::shared_ptr<AsyncState>*>(context);
  AsyncState& st = **owner;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      st.complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      st.complete(0, *static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      st.complete(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      st.complete(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete owner;  // the last callback for this request
      break;
    default:
      break;
  }
}

// The request handle; closing it ends WinHTTP's interest in the state.
class RequestHandle {
 public:
  RequestHandle() = default;
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  ~RequestHandle() { close(); }
  void reset(HINTERNET h, std::shared_ptr<AsyncState>* owner) {
    h_.reset(h);
    owner_ = owner;
  }
  HINTERNET get() const { return h_.get(); }
  // Hands the state's ownership to WinHTTP's closing notification.
  void attached() { owner_ = nullptr; }
  void close() {
    h_.reset();
    delete owner_;  // only when it never reached WinHTTP
    owner_ = nullptr;
  }

 private:
  InternetHandle h_;
  std::shared_ptr<AsyncState>* owner_ = nullptr;
};

// Texts for the codes a transfer meets most, for a winhttp.dll without a message table
// (Wine's has none).
const char* knownWinhttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR:
      return "An internal error occurred in WinHTTP";
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "The operation was canceled";
    case ERROR_WINHTTP_LOGIN_FAILURE:
      return "The login attempt failed";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_RESEND_REQUEST:
      return "The request must be sent again";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "The server certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "The host name in the server certificate does not match";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "The server certificate was issued by an untrusted authority";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "The revocation of the server certificate could not be checked";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "The server certificate has been revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "The server certificate is invalid";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "An error occurred in the secure channel support";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server response could not be parsed";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "The redirection failed";
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
      return "The requested header could not be located";
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      return "The proxy server could not be found automatically";
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return "The proxy configuration script could not be downloaded";
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
      return "The proxy configuration script is invalid";
    default:
      return nullptr;
  }
}

// A WinHTTP code's text from winhttp.dll's own message table (the system's has none of
// them), with the number kept: "The operation timed out (WinHTTP error 12002)".
std::string winhttpMessage(DWORD code) {
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return win32::SystemMessage(code);
  std::string text;
  wchar_t* raw = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                     GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(&raw), 0, nullptr);
  if (n > 0) text = win32::WideToUtf8(std::wstring_view(raw, n));
  if (raw != nullptr) LocalFree(raw);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) {
    const char* known = knownWinhttpText(code);
    if (known == nullptr) return "WinHTTP error " + std::to_string(code);
    text = known;
  }
  return text + " (WinHTTP error " + std::to_string(code) + ")";
}

// Parts of a proxy address: "host:port" as WinHTTP names a proxy, and credentials.
struct ProxyParts {
  std::wstring server;
  std::wstring user, password;
};

std::optional<ProxyParts> proxyParts(std::string_view proxy, std::string* why) {
  const std::size_t sep = proxy.find("://");
  std::string_view scheme = sep == std::string_view::npos ? "http" : proxy.substr(0, sep);
  if (sep != std::string_view::npos) proxy.remove_prefix(sep + 3);
  if (!EqualFoldAscii(scheme, "http")) {
    *why = "proxy scheme \"" + std::string(scheme) + "\" is not supported";
    return std::nullopt;
  }
  proxy = proxy.substr(0, proxy.find('/'));
  ProxyParts p;
  if (const std::size_t at = proxy.rfind('@'); at != std::string_view::npos) {
    std::string_view creds = proxy.substr(0, at);
    proxy.remove_prefix(at + 1);
    const std::size_t colon = creds.find(':');
    p.user = win32::Utf8ToWideLossy(creds.substr(0, colon));
    if (colon != std::string_view::npos) p.password = win32::Utf8ToWideLossy(creds.substr(colon + 1));
  }
  p.server = win32::Utf8ToWideLossy(proxy);
  return p;
}

int clampMs(long long ms) { return static_cast<int>(std::min<long long>(ms, 0x7fffffff)); }

}  // namespace

HttpResult<HttpResponse> SendHop(const Hop& hop, const std::function<bool(HttpResponse&)>& on_head,
                                 const std::function<bool(std::string_view)>& on_data) {
  auto fail = [&](HttpStage stage, DWORD code, HttpFailure failure = HttpFailure::Other) {
    if (code == ERROR_WINHTTP_TIMEOUT) failure = HttpFailure::Timeout;
    return std::unexpected(MakeError(stage, failure, hop, code, winhttpMessage(code)));
  };

  // The session: the proxy decided for this hop, or the system's settings.
  std::optional<ProxyParts> proxy;
  InternetHandle session;
  if (!hop.proxy) {
    session = InternetHandle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    // Automatic proxy needs Windows 8.1; before that the WinHTTP default settings.
    if (!session) {
      session = InternetHandle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    }
  } else if (hop.proxy->empty()) {
    session = InternetHandle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  } else {
    std::string why;
    proxy = proxyParts(*hop.proxy, &why);
    if (!proxy) return std::unexpected(MakeError(HttpStage::Send, HttpFailure::Other, hop, 0, why));
    session = InternetHandle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->server.c_str(),
                                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }
  if (!session) return fail(HttpStage::Send, GetLastError());
  if (WinHttpSetStatusCallback(session.get(), onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail(HttpStage::Send, GetLastError());
  }

  // TLS 1.2 and 1.3 where the system has them; Windows 7 enables only TLS 1.0 by default.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  // Each blocking step may take at most what is left of the whole; the watchdog below
  // enforces the whole itself. Without a deadline nothing times out (0 = infinite).
  const int ms = hop.deadline ? clampMs(*RemainingMs(hop.deadline)) : 0;
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);

  std::wstring wideUrl;
  if (!win32::Utf8ToWide(hop.url, wideUrl)) return fail(HttpStage::Send, ERROR_WINHTTP_INVALID_URL);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) return fail(HttpStage::Send, GetLastError());
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(HttpStage::Send, GetLastError());

  std::wstring method;
  if (!win32::Utf8ToWide(hop.method, method)) return fail(HttpStage::Send, ERROR_INVALID_PARAMETER);
  // The target is escaped already; WinHTTP must not escape it again.
  const DWORD flags = (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  auto state = std::make_shared<AsyncState>();
  auto* owner = new std::shared_ptr<AsyncState>(state);
  RequestHandle request;
  request.reset(WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, flags),
                owner);
  if (request.get() == nullptr) return fail(HttpStage::Send, GetLastError());
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(owner);
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    return fail(HttpStage::Send, GetLastError());
  }
  request.attached();

  // Redirects are followed one level up, by the same rules as on POSIX; no cookie jar.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  if (proxy && !proxy->user.empty()) {
    WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_USERNAME, proxy->user.data(),
                     static_cast<DWORD>(proxy->user.size()));
    WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_PASSWORD, proxy->password.data(),
                     static_cast<DWORD>(proxy->password.size()));
  }

  std::wstring headers;
  for (const auto& h : *hop.headers) {
    headers += win32::Utf8ToWideLossy(h.name + ": " + h.value);
    headers += L"\r\n";
  }

  // Why the exchange is to be given up now, if it is.
  auto givenUp = [&]() -> std::optional<HttpFailure> {
    if (hop.canceled != nullptr && *hop.canceled && (*hop.canceled)()) return HttpFailure::Canceled;
    if (hop.deadline && Clock::now() >= *hop.deadline) return HttpFailure::Timeout;
    return std::nullopt;
  };
  // Waits for the step just started: its error (0 for success), or why the wait was
  // given up.
  auto wait = [&]() -> std::pair<DWORD, std::optional<HttpFailure>> {
    std::unique_lock<std::mutex> lock(state->mu);
    for (;;) {
      auto wake = Clock::now() + 50ms;
      if (hop.deadline && *hop.deadline < wake) wake = *hop.deadline;
      if (state->cv.wait_until(lock, wake, [&] { return state->completed; })) return {state->error, std::nullopt};
      if (auto why = givenUp()) return {0, *why};
    }
  };
  auto stopped = [&](HttpStage stage, HttpFailure why) {
    request.close();
    return std::unexpected(MakeError(stage, why, hop, ERROR_WINHTTP_OPERATION_CANCELLED,
                                     why == HttpFailure::Canceled ? "request canceled" : "request timed out"));
  };
  // Runs one asynchronous step: starts it, then waits for its completion.
  auto step = [&](HttpStage stage, auto&& start) -> std::optional<HttpError> {
    // Checked before every step too: a body that keeps arriving completes each step at
    // once and would never reach the checks inside the wait.
    if (auto why = givenUp()) return stopped(stage, *why).error();
    state->begin();
    if (!start()) return fail(stage, GetLastError()).error();
    auto [error, why] = wait();
    if (why) return stopped(stage, *why).error();
    if (error != 0) return fail(stage, error).error();
    return std::nullopt;
  };

  const DWORD bodySize = hop.send_body ? static_cast<DWORD>(hop.body->size()) : 0;
  void* body = bodySize > 0 ? const_cast<char*>(hop.body->data()) : WINHTTP_NO_REQUEST_DATA;
  auto sent = step(HttpStage::Send, [&] {
    return WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1L), body, bodySize, bodySize, context);
  });
  if (sent) return std::unexpected(*sent);
  if (auto e = step(HttpStage::Send, [&] { return WinHttpReceiveResponse(request.get(), nullptr); })) {
    return std::unexpected(*e);
  }

  HttpResponse response;
  response.url = hop.url;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(HttpStage::Send, GetLastError());
  }
  response.status = static_cast<int>(status);
  size = 0;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (size > 0) {
    std::wstring block(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, block.data(),
                             &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(HttpStage::Send, GetLastError());
    }
    block.resize(size / sizeof(wchar_t));
    std::string text = win32::WideToUtf8(block);
    // The status line comes first; its reason phrase may hold a colon.
    const std::size_t first = text.find('\n');
    ParseHeaderLines(first == std::string::npos ? std::string_view() : std::string_view(text).substr(first + 1),
                     response.headers);
  }
  if (!on_head(response)) return response;

  std::int64_t received = 0;
  for (;;) {
    // Waiting for what is available, rather than for a full buffer, hands each piece
    // over as it arrives.
    if (auto e = step(HttpStage::Body, [&] { return WinHttpQueryDataAvailable(request.get(), nullptr); })) {
      return std::unexpected(*e);
    }
    const DWORD available = std::min<DWORD>(state->count, static_cast<DWORD>(state->buffer.size()));
    if (available == 0) break;
    if (auto e = step(HttpStage::Body,
                      [&] { return WinHttpReadData(request.get(), state->buffer.data(), available, nullptr); })) {
      return std::unexpected(*e);
    }
    const DWORD n = state->count;
    if (n == 0) break;
    received += n;
    if (on_data && !on_data(std::string_view(state->buffer.data(), n))) {
      return std::unexpected(
          MakeError(HttpStage::Body, HttpFailure::Aborted, hop, 0, "body handler stopped the transfer"));
    }
  }
  // WinHTTP ends a body that the server cut short like a complete one.
  if (hop.method != "HEAD" && response.has_content_length && received < response.content_length) {
    return std::unexpected(MakeError(
        HttpStage::Body, HttpFailure::Other, hop, ERROR_WINHTTP_CONNECTION_ERROR,
        "unexpected EOF: " + std::to_string(received) + " of " + std::to_string(response.content_length) + " bytes"));
  }
  return response;
}

}  // namespace platform::http_internal
