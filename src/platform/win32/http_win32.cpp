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

// How often a wait for a step looks at cancellation and the deadline.
constexpr auto kCheckEvery = 50ms;

// A failed WinHTTP call of the exchange: its text and number. WinHTTP's own time-out is
// the deadline's, since every step is bounded by what is left of it.
HttpError winhttpError(const Hop& hop, HttpStage stage, DWORD code) {
  const HttpFailure failure = code == ERROR_WINHTTP_TIMEOUT ? HttpFailure::Timeout : HttpFailure::Other;
  return MakeError(stage, failure, hop, code, winhttpMessage(code));
}

// A session handle whose requests run asynchronously.
InternetHandle openAsync(DWORD access, LPCWSTR proxyName) {
  return InternetHandle(WinHttpOpen(nullptr, access, proxyName, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
}

// The session of one hop. proxy holds a proxy the hop names itself, whose credentials
// go on the request; without one the session follows the system's settings or goes direct.
struct Session {
  InternetHandle handle;
  std::optional<ProxyParts> proxy;
};

// Each blocking step may take at most what is left of the whole; the wait for each step
// enforces the whole itself. Without a deadline nothing times out (0 = infinite).
void boundBlockingSteps(HINTERNET session, const Hop& hop) {
  const int ms = hop.deadline ? clampMs(*RemainingMs(hop.deadline)) : 0;
  // A receive that waits longer than the no-data limit is a stall (AsyncExchange::failed).
  int receive = ms;
  if (hop.no_data_limit.count() > 0) {
    const int quiet = clampMs(hop.no_data_limit.count());
    receive = ms == 0 ? quiet : std::min(ms, quiet);
  }
  WinHttpSetTimeouts(session, ms, ms, ms, receive);
}

// Completions reported to onStatus, TLS 1.2 and later, and the steps' time bounds.
std::optional<HttpError> configureSession(HINTERNET session, const Hop& hop) {
  if (WinHttpSetStatusCallback(session, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return winhttpError(hop, HttpStage::Send, GetLastError());
  }
  // TLS 1.2 and 1.3 where the system has them; Windows 7 enables only TLS 1.0 by default.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  boundBlockingSteps(session, hop);
  return std::nullopt;
}

// The session for the proxy decided for this hop, or the system's settings when none was.
HttpResult<Session> openSession(const Hop& hop) {
  Session s;
  if (!hop.proxy) {
    s.handle = openAsync(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME);
    // Automatic proxy needs Windows 8.1; before that the WinHTTP default settings.
    if (!s.handle) s.handle = openAsync(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME);
  } else if (hop.proxy->empty()) {
    s.handle = openAsync(WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME);
  } else {
    std::string why;
    s.proxy = proxyParts(*hop.proxy, &why);
    if (!s.proxy) return std::unexpected(MakeError(HttpStage::Send, HttpFailure::Other, hop, 0, why));
    s.handle = openAsync(WINHTTP_ACCESS_TYPE_NAMED_PROXY, s.proxy->server.c_str());
  }
  if (!s.handle) return std::unexpected(winhttpError(hop, HttpStage::Send, GetLastError()));
  if (auto e = configureSession(s.handle.get(), hop)) return std::unexpected(*e);
  return s;
}

// Where the hop goes, in WinHTTP's terms: the server, the request target (path and
// query, escaped already) and whether it is reached over TLS.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
  bool secure = false;
};

HttpResult<Target> crackTarget(const Hop& hop) {
  std::wstring wideUrl;
  if (!win32::Utf8ToWide(hop.url, wideUrl)) {
    return std::unexpected(winhttpError(hop, HttpStage::Send, ERROR_WINHTTP_INVALID_URL));
  }
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) {
    return std::unexpected(winhttpError(hop, HttpStage::Send, GetLastError()));
  }
  Target t;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return t;
}

// The hop's headers as one block of "Name: value" lines, each ended by CR LF.
std::wstring headerBlock(const std::vector<HttpHeader>& headers) {
  std::wstring block;
  for (const auto& h : headers) {
    block += win32::Utf8ToWideLossy(h.name + ": " + h.value);
    block += L"\r\n";
  }
  return block;
}

// One request on WinHTTP's asynchronous API, from its connection to the last piece of
// its body. Each step is started, then waited for here (AsyncState), so that the
// exchange can be given up at once when it is cancelled or its deadline passes. The
// session must outlive it.
class AsyncExchange {
 public:
  explicit AsyncExchange(const Hop& hop) : hop_(hop), watch_(hop, Clock::now()) {}

  // Connects and opens the request; from then on WinHTTP releases the shared state.
  std::optional<HttpError> Open(const Session& session, const Target& target);
  // Sends the request line, headers and body, and waits for the response's head.
  std::optional<HttpError> Send();
  // The response's status and headers; its url is the hop's.
  HttpResult<HttpResponse> Head();
  // Hands the body to on_data (which may be empty) piece by piece as it arrives; the
  // number of bytes received. WinHTTP reports a body the server cut short as complete.
  HttpResult<std::int64_t> ReadBody(const std::function<bool(std::string_view)>& on_data);

 private:
  void setRequestOptions(const std::optional<ProxyParts>& proxy);
  HttpResult<std::wstring> rawHeaders();
  HttpResult<std::string_view> nextPiece();

  template <class Start>
  std::optional<HttpError> step(HttpStage stage, Start&& start);
  std::pair<DWORD, std::optional<HttpFailure>> wait();
  std::optional<HttpFailure> givenUp();
  HttpError stopped(HttpStage stage, HttpFailure why);
  HttpError failed(HttpStage stage, DWORD code) const;

  const Hop& hop_;
  // The progress check: the bytes received so far against the stall limits.
  StallWatch watch_;
  std::int64_t received_ = 0;
  std::string stalled_;  // why the watch gave the exchange up
  InternetHandle connection_;
  std::shared_ptr<AsyncState> state_ = std::make_shared<AsyncState>();
  RequestHandle request_;
  DWORD_PTR context_ = 0;  // what WinHTTP hands onStatus: the state's owner
};

std::optional<HttpError> AsyncExchange::Open(const Session& session, const Target& target) {
  connection_ = InternetHandle(WinHttpConnect(session.handle.get(), target.host.c_str(), target.port, 0));
  if (!connection_) return failed(HttpStage::Send, GetLastError());
  std::wstring method;
  if (!win32::Utf8ToWide(hop_.method, method)) return failed(HttpStage::Send, ERROR_INVALID_PARAMETER);
  // The target is escaped already; WinHTTP must not escape it again.
  const DWORD flags =
      (target.secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  auto* owner = new std::shared_ptr<AsyncState>(state_);
  request_.reset(WinHttpOpenRequest(connection_.get(), method.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, flags),
                 owner);
  if (request_.get() == nullptr) return failed(HttpStage::Send, GetLastError());
  context_ = reinterpret_cast<DWORD_PTR>(owner);
  if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context_, sizeof context_)) {
    return failed(HttpStage::Send, GetLastError());
  }
  request_.attached();
  setRequestOptions(session.proxy);
  return std::nullopt;
}

void AsyncExchange::setRequestOptions(const std::optional<ProxyParts>& proxy) {
  // Redirects are followed one level up, by the same rules as on POSIX; no cookie jar.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  if (proxy && !proxy->user.empty()) {
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(proxy->user.data()),
                     static_cast<DWORD>(proxy->user.size()));
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(proxy->password.data()),
                     static_cast<DWORD>(proxy->password.size()));
  }
}

std::optional<HttpError> AsyncExchange::Send() {
  const std::wstring headers = headerBlock(*hop_.headers);
  const DWORD bodySize = hop_.send_body ? static_cast<DWORD>(hop_.body->size()) : 0;
  void* body = bodySize > 0 ? const_cast<char*>(hop_.body->data()) : WINHTTP_NO_REQUEST_DATA;
  auto sent = step(HttpStage::Send, [&] {
    return WinHttpSendRequest(request_.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1L), body, bodySize, bodySize, context_);
  });
  if (sent) return sent;
  return step(HttpStage::Send, [&] { return WinHttpReceiveResponse(request_.get(), nullptr); });
}

HttpResult<HttpResponse> AsyncExchange::Head() {
  HttpResponse response;
  response.url = hop_.url;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(failed(HttpStage::Send, GetLastError()));
  }
  response.status = static_cast<int>(status);
  auto block = rawHeaders();
  if (!block) return std::unexpected(block.error());
  if (!block->empty()) {
    const std::string text = win32::WideToUtf8(*block);
    // The status line comes first; its reason phrase may hold a colon.
    const std::size_t first = text.find('\n');
    ParseHeaderLines(first == std::string::npos ? std::string_view() : std::string_view(text).substr(first + 1),
                     response.headers);
  }
  return response;
}

// The status line and header lines as WinHTTP keeps them, CR LF separated; empty when
// WinHTTP names no size for them.
HttpResult<std::wstring> AsyncExchange::rawHeaders() {
  DWORD size = 0;
  WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return std::wstring();
  std::wstring block(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, block.data(),
                           &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(failed(HttpStage::Send, GetLastError()));
  }
  block.resize(size / sizeof(wchar_t));
  return block;
}

HttpResult<std::int64_t> AsyncExchange::ReadBody(const std::function<bool(std::string_view)>& on_data) {
  std::int64_t received = 0;
  for (;;) {
    auto piece = nextPiece();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return received;
    received += static_cast<std::int64_t>(piece->size());
    received_ = received;
    if (on_data && !on_data(*piece)) {
      return std::unexpected(
          MakeError(HttpStage::Body, HttpFailure::Aborted, hop_, 0, "body handler stopped the transfer"));
    }
  }
}

// The next piece of the body, valid until the next call: what has arrived, at most one
// buffer; empty at the body's end. Waiting for what is available, rather than for a full
// buffer, hands each piece over as it arrives.
HttpResult<std::string_view> AsyncExchange::nextPiece() {
  if (auto e = step(HttpStage::Body, [&] { return WinHttpQueryDataAvailable(request_.get(), nullptr); })) {
    return std::unexpected(*e);
  }
  const DWORD available = std::min<DWORD>(state_->count, static_cast<DWORD>(state_->buffer.size()));
  if (available == 0) return std::string_view();
  if (auto e = step(HttpStage::Body,
                    [&] { return WinHttpReadData(request_.get(), state_->buffer.data(), available, nullptr); })) {
    return std::unexpected(*e);
  }
  return std::string_view(state_->buffer.data(), state_->count);
}

// Runs one asynchronous step: starts it, then waits for its completion.
template <class Start>
std::optional<HttpError> AsyncExchange::step(HttpStage stage, Start&& start) {
  // Checked before every step too: a body that keeps arriving completes each step at
  // once and would never reach the checks inside the wait.
  if (auto why = givenUp()) return stopped(stage, *why);
  state_->begin();
  if (!start()) return failed(stage, GetLastError());
  auto [error, why] = wait();
  if (why) return stopped(stage, *why);
  if (error != 0) return failed(stage, error);
  return std::nullopt;
}

// Waits for the step just started: its error (0 for success), or why the wait was
// given up.
std::pair<DWORD, std::optional<HttpFailure>> AsyncExchange::wait() {
  std::unique_lock<std::mutex> lock(state_->mu);
  for (;;) {
    auto wake = Clock::now() + kCheckEvery;
    if (hop_.deadline && *hop_.deadline < wake) wake = *hop_.deadline;
    if (state_->cv.wait_until(lock, wake, [&] { return state_->completed; })) return {state_->error, std::nullopt};
    if (auto why = givenUp()) return {0, *why};
  }
}

// Why the exchange is to be given up now, if it is: cancelled, out of time, or stalled
// (a lost connection, HttpFailure::Other, whose cause goes to stalled_).
std::optional<HttpFailure> AsyncExchange::givenUp() {
  if (hop_.canceled != nullptr && *hop_.canceled && (*hop_.canceled)()) return HttpFailure::Canceled;
  const Clock::time_point now = Clock::now();
  if (hop_.deadline && now >= *hop_.deadline) return HttpFailure::Timeout;
  if (auto cause = watch_.Check(now, received_)) {
    stalled_ = std::move(*cause);
    return HttpFailure::Other;
  }
  return std::nullopt;
}

// Closes the request at once; a step still pending completes into the state later.
HttpError AsyncExchange::stopped(HttpStage stage, HttpFailure why) {
  request_.close();
  const char* text = why == HttpFailure::Canceled ? "request canceled" : "request timed out";
  return MakeError(stage, why, hop_, ERROR_WINHTTP_OPERATION_CANCELLED,
                   why == HttpFailure::Other ? stalled_ : std::string(text));
}

// WinHTTP's receive time-out before the deadline is the no-data limit's: a stall. Wine's
// WinHTTP sometimes reports that time-out as the socket's own (WSAETIMEDOUT, 10060).
HttpError AsyncExchange::failed(HttpStage stage, DWORD code) const {
  const bool deadlinePassed = hop_.deadline && Clock::now() + kCheckEvery >= *hop_.deadline;
  const bool timedOut = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
  if (timedOut && !deadlinePassed && hop_.no_data_limit.count() > 0) {
    return MakeError(stage, HttpFailure::Other, hop_, code, "no data for " + DurationText(hop_.no_data_limit));
  }
  return winhttpError(hop_, stage, code);
}

}  // namespace

HttpResult<HttpResponse> SendHop(const Hop& hop, const std::function<bool(HttpResponse&)>& on_head,
                                 const std::function<bool(std::string_view)>& on_data) {
  auto session = openSession(hop);
  if (!session) return std::unexpected(session.error());
  auto target = crackTarget(hop);
  if (!target) return std::unexpected(target.error());
  AsyncExchange exchange(hop);
  if (auto e = exchange.Open(*session, *target)) return std::unexpected(*e);
  if (auto e = exchange.Send()) return std::unexpected(*e);
  auto response = exchange.Head();
  if (!response || !on_head(*response)) return response;
  auto received = exchange.ReadBody(on_data);
  if (!received) return std::unexpected(received.error());
  // WinHTTP ends a body that the server cut short like a complete one.
  if (hop.method != "HEAD" && response->has_content_length && *received < response->content_length) {
    return std::unexpected(MakeError(
        HttpStage::Body, HttpFailure::Other, hop, ERROR_WINHTTP_CONNECTION_ERROR,
        "unexpected EOF: " + std::to_string(*received) + " of " + std::to_string(response->content_length) + " bytes"));
  }
  return response;
}

}  // namespace platform::http_internal
