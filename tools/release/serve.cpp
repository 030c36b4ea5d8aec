// korvex-release serve: a local stand-in of the cloud API and the archive host, with faults
// on demand, for the demo, the end-to-end tests and the benchmarks.
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "release_tool.h"

namespace release_tool {
namespace {

using json = nlohmann::ordered_json;

struct Fault {
  int status = 0;            // answer with this status instead of the archive
  long long cut = -1;        // the archive's byte at which the connection drops
  long long cuts = -1;       // how many responses are cut; -1: all
  bool noRange = false;      // Range and If-Range ignored
  std::string stale;         // a file served in the archive's place by the first response
  bool noLength = false;     // close-delimited body
  long long rate = 0;        // bytes per second; 0 = unlimited
  bool wrongDigest = false;  // the release data lie about the archive's digest
  long long stall = -1;      // the archive's byte after which nothing more is sent, the connection held
  bool endless = false;      // 200 whatever the Range, the archive and then filler until the client leaves
};

struct Options {
  std::string release, files, host = "127.0.0.1", cert, key, ready, requests;
  int httpPort = 0, httpsPort = -1;
  std::string apiFault;                 // empty, "html", "hang", "status=CODE" or "reject=CODE"
  long long apiFaultTimes = -1;         // the API fault hits only the first N requests; -1: every one
  std::map<std::string, Fault> faults;  // by archive file name; "*" for all
};

int usage(const std::string& why) {
  std::fprintf(stderr, "korvex-release serve: %s (see korvex-release --help)\n", why.c_str());
  return 2;
}

bool parseInt(const std::string& s, long long& out) {
  try {
    std::size_t used = 0;
    out = std::stoll(s, &used);
    return used == s.size() && out >= 0;
  } catch (...) {
    return false;
  }
}

// "status=CODE" or "status=CODE,retry-after=SECONDS": the code, and the Retry-After value (empty
// without one). False for anything else.
bool parseStatusFault(const std::string& fault, long long& code, std::string& retryAfter) {
  if (!fault.starts_with("status=")) return false;
  std::string rest = fault.substr(7);
  retryAfter.clear();
  constexpr std::string_view kRetryAfter = ",retry-after=";
  if (const std::size_t comma = rest.find(kRetryAfter); comma != std::string::npos) {
    retryAfter = rest.substr(comma + kRetryAfter.size());
    rest.resize(comma);
    long long seconds = 0;
    if (!parseInt(retryAfter, seconds)) return false;
  }
  return parseInt(rest, code) && code >= 100 && code <= 599;
}

bool validApiFault(const std::string& fault) {
  long long n = 0;
  std::string retryAfter;
  if (fault == "html" || fault == "hang") return true;
  if (fault.starts_with("status=")) return parseStatusFault(fault, n, retryAfter);
  return fault.starts_with("reject=") && fault.size() > 7;
}

// How long a hung API request is held at most: far beyond any client's time-out, yet a
// client that never gives up cannot keep a server thread for ever.
constexpr std::chrono::minutes kHangBound{5};

// The address and port of a socket's end, as httplib writes them into a request.
bool endpoint(int fd, bool peer, std::string& addr, int& port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  auto* p = reinterpret_cast<sockaddr*>(&sa);
  if ((peer ? ::getpeername(fd, p, &len) : ::getsockname(fd, p, &len)) != 0) return false;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(p, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return false;
  addr = host;
  port = std::atoi(serv);
  return true;
}

// The socket a request came in on; -1 when it cannot be found. cpp-httplib (0.11) gives a
// handler no hold of its connection: an HTTPS request carries its SSL object, a plain one
// is found among this process's sockets by its two ends.
int connectionOf(const httplib::Request& req) {
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    long long fd = 0;
    if (!parseInt(entry.path().filename().string(), fd)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    std::string localAddr, remoteAddr;
    int localPort = 0, remotePort = 0;
    if (endpoint(static_cast<int>(fd), false, localAddr, localPort) &&
        endpoint(static_cast<int>(fd), true, remoteAddr, remotePort) && localPort == req.local_port &&
        remotePort == req.remote_port && localAddr == req.local_addr && remoteAddr == req.remote_addr) {
      return static_cast<int>(fd);
    }
  }
  return -1;
}

bool parseFault(const std::string& text, Options& o) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  Fault& f = o.faults[text.substr(0, colon)];
  const std::string spec = text.substr(colon + 1);
  const auto eq = spec.find('=');
  const std::string name = spec.substr(0, eq);
  long long n = 0;
  if (name == "nolength" && eq == std::string::npos) return f.noLength = true;
  if (name == "digest" && eq == std::string::npos) return f.wrongDigest = true;
  if (name == "norange" && eq == std::string::npos) return f.noRange = true;
  if (name == "endless" && eq == std::string::npos) return f.endless = true;
  if (name == "stale" && eq != std::string::npos && eq + 1 < spec.size()) return f.stale = spec.substr(eq + 1), true;
  if (eq == std::string::npos || !parseInt(spec.substr(eq + 1), n)) return false;
  if (name == "status" && n >= 100 && n <= 599) return f.status = static_cast<int>(n), true;
  if (name == "cut") return f.cut = n, true;
  if (name == "cuts") return f.cuts = n, true;
  if (name == "stall") return f.stall = n, true;
  if (name == "rate" && n > 0) return f.rate = n, true;
  return false;
}

class StandIn {
 public:
  explicit StandIn(Options o) : opts_(std::move(o)) {}

  // Ends the requests that are being held (hang), so that the servers can stop.
  void Stop() { stopping_ = true; }

  void Route(httplib::Server& s, const std::string& base) {
    // Stopping waits for idle kept-alive connections: keep them short.
    s.set_keep_alive_timeout(1);
    s.Post("/api/app", [this, base](const httplib::Request& req, httplib::Response& res) { api(req, res, base); });
    s.Get(R"(/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) { archive(req, res); });
    s.set_logger([this](const httplib::Request& req, const httplib::Response& res) { record(req, res); });
  }

 private:
  const Fault* faultFor(const std::string& name) const {
    if (auto it = opts_.faults.find(name); it != opts_.faults.end()) return &it->second;
    if (auto it = opts_.faults.find("*"); it != opts_.faults.end()) return &it->second;
    return nullptr;
  }

  static void envelope(httplib::Response& res, int status, const std::string& code, const std::string& message,
                       const std::string& traceId, const json& data) {
    json e;
    e["Code"] = code;
    e["Message"] = message;
    e["TraceId"] = traceId;
    e["Data"] = data;
    res.status = status;
    res.set_content(e.dump(), "application/json");
  }

  void api(const httplib::Request& req, httplib::Response& res, const std::string& base) {
    const std::string action = req.get_header_value("X-Api-Action");
    const std::string traceId = req.get_header_value("X-Trace-Id");
    std::string fault = opts_.apiFault;
    if (!fault.empty() && opts_.apiFaultTimes >= 0) {
      const std::lock_guard<std::mutex> lock(mu_);
      if (apiFaulted_ < opts_.apiFaultTimes) {
        ++apiFaulted_;
      } else {
        fault.clear();
      }
    }
    if (fault == "hang") {
      hang(req, res);
      return;
    }
    long long n = 0;
    std::string retryAfter;
    if (parseStatusFault(fault, n, retryAfter)) {
      res.status = static_cast<int>(n);
      if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
      res.set_content("stand-in fault\n", "text/plain");
      return;
    }
    if (fault == "html") {
      res.status = 502;
      res.set_content("<html><body>Bad Gateway</body></html>", "text/html");
      return;
    }
    if (fault.starts_with("reject=")) {
      envelope(res, 200, fault.substr(7), "stand-in rejection", traceId, nullptr);
      return;
    }
    if (action != "DescribeClientRelease") {
      envelope(res, 400, "InvalidAction", "unsupported action: " + action, traceId, nullptr);
      return;
    }
    json data;
    if (!releaseData(base, data)) {
      envelope(res, 500, "InternalError", "release data unreadable: " + opts_.release, traceId, nullptr);
      return;
    }
    envelope(res, 200, "Success", "", traceId, data);
  }

  // An API that takes the request and never answers: holds it until the client gives up
  // (closes its end), the server stops or kHangBound has passed, then closes the connection
  // without a response. The request is recorded with status 0.
  void hang(const httplib::Request& req, httplib::Response& res) const {
    const int fd = connectionOf(req);
    if (fd < 0) {
      res.status = 500;
      res.set_content("stand-in fault hang: the connection of this request was not found\n", "text/plain");
      return;
    }
    hold(fd);
    ::shutdown(fd, SHUT_RDWR);  // the response httplib writes next goes nowhere
    res.status = 0;
  }

  // Keeps the connection fd silent until the client gives up, the server stops or
  // kHangBound has passed: a hung API request, a stalled archive.
  void hold(int fd) const {
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      // The whole request has been read: anything arriving now is the client closing (a TLS
      // close_notify, the end of the stream) or letting go with an error.
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 100) != 0) break;
    }
  }

  // The release file as it is now, its addresses pointing at this server, digest faults applied.
  bool releaseData(const std::string& base, json& data) const {
    std::ifstream in(opts_.release, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return false;
    std::string s = text.str();
    const std::string placeholder = kBasePlaceholder;
    for (std::size_t at = 0; (at = s.find(placeholder, at)) != std::string::npos; at += base.size()) {
      s.replace(at, placeholder.size(), base);
    }
    data = json::parse(s, nullptr, false);
    if (data.is_discarded() || !data.is_object()) return false;
    if (data.contains("Components") && data["Components"].is_array()) {
      for (json& c : data["Components"]) {
        if (!c.is_object() || !c.contains("Url") || !c["Url"].is_string()) continue;
        const std::string url = c["Url"].get<std::string>();
        const Fault* f = faultFor(url.substr(url.find_last_of('/') + 1));
        if (f && f->wrongDigest) c["Sha256"] = std::string(64, '0');
      }
    }
    return true;
  }

  // The validators of a file: an ETag from its name, size and modification time, and
  // that time as an HTTP date.
  static std::pair<std::string, std::string> validators(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    const auto modified = std::filesystem::last_write_time(path, ec);
    const auto sys = std::chrono::file_clock::to_sys(modified);
    char etag[96];
    std::snprintf(etag, sizeof etag, "\"%zx-%llx-%llx\"", std::hash<std::string>{}(path.filename().string()),
                  static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(sys.time_since_epoch().count()));
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return {etag, date};
  }

  void archive(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const Fault* f = faultFor(name);
    if (f && f->status) {
      res.status = f->status;
      res.set_content("stand-in fault " + std::to_string(f->status) + "\n", "text/plain");
      return;
    }
    long long number = 0;  // how many responses for name came before this one
    {
      const std::lock_guard<std::mutex> lock(mu_);
      number = served_[name]++;
    }
    std::filesystem::path path = std::filesystem::path(opts_.files) / name;
    std::error_code ec;
    if (name == "." || name == ".." || !std::filesystem::is_regular_file(path, ec)) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    Fault fault = f ? *f : Fault{};
    if (!fault.stale.empty() && number == 0) path = std::filesystem::path(opts_.files) / fault.stale;
    if (fault.cuts >= 0 && number >= fault.cuts) fault.cut = -1;
    int held = -1;  // the connection a stall holds
    if (fault.stall >= 0 && (held = connectionOf(req)) < 0) {
      res.status = 500;
      res.set_content("stand-in fault stall: the connection of this request was not found\n", "text/plain");
      return;
    }
    answerRanges(req, res, path, fault.noRange || fault.endless);
    provideArchive(res, path, fault, held);
  }

  // The file's validators as headers; a Range is answered only while If-Range, if any,
  // still names this file, and never under the norange fault.
  static void answerRanges(const httplib::Request& req, httplib::Response& res, const std::filesystem::path& path,
                           bool noRange) {
    const auto [etag, modified] = validators(path);
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", modified);
    // httplib answers a Range itself (206 and Content-Range) from the parsed ranges; the
    // whole archive is sent by forgetting them. The request is the server's own object.
    const std::string condition = req.get_header_value("If-Range");
    if (noRange || (req.has_header("If-Range") && condition != etag && condition != modified)) {
      const_cast<httplib::Request&>(req).ranges.clear();
    } else {
      res.set_header("Accept-Ranges", "bytes");
    }
  }

  // The file as the response body: cut at a byte, stalled, slowed down, without a length
  // or without an end as the fault says. held is the connection a stall holds.
  void provideArchive(httplib::Response& res, const std::filesystem::path& path, const Fault& fault, int held) {
    std::error_code ec;
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(path, ec));
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    std::size_t limit = fault.cut >= 0 ? std::min(size, static_cast<std::size_t>(fault.cut)) : size;
    if (fault.stall >= 0) limit = std::min(limit, static_cast<std::size_t>(fault.stall));
    // Sends [offset, offset+want) within the limit; false drops the connection, after
    // holding it silent when the limit is a stall's.
    auto send = [this, file, limit, fault, held](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
      if (offset >= limit) {
        if (held >= 0 && (fault.cut < 0 || fault.stall <= fault.cut)) hold(held);
        return false;
      }
      std::size_t n = std::min({want, limit - offset, std::size_t{64 * 1024}});
      if (fault.rate > 0) {
        n = std::min(n, static_cast<std::size_t>(std::max<long long>(fault.rate / 10, 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 * static_cast<long long>(n) / fault.rate));
      }
      std::vector<char> buf(n);
      file->seekg(static_cast<std::streamoff>(offset));
      file->read(buf.data(), static_cast<std::streamsize>(n));
      if (static_cast<std::size_t>(file->gcount()) != n) return false;
      return sink.write(buf.data(), n);
    };
    if (fault.endless) {
      // No length and no end: the archive, then zeros for as long as the client reads them.
      res.set_content_provider("application/zip", [this, send, size](std::size_t offset, httplib::DataSink& sink) {
        if (stopping_) return false;
        if (offset < size) return send(offset, size - offset, sink);
        static const std::vector<char> kFiller(64 * 1024, '\0');
        return sink.write(kFiller.data(), kFiller.size());
      });
    } else if (fault.noLength) {
      res.set_content_provider("application/zip", [send, size](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= size) {
          sink.done();
          return true;
        }
        return send(offset, size - offset, sink);
      });
    } else {
      res.set_content_provider(size, "application/zip",
                               [send](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return send(offset, length, sink);
                               });
    }
  }

  void record(const httplib::Request& req, const httplib::Response& res) {
    if (opts_.requests.empty()) return;
    json line;
    line["method"] = req.method;
    line["path"] = req.path;
    line["status"] = res.status;
    json headers = json::object();
    for (const auto& [name, value] : req.headers) {
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
        headers[name] = value;
      }
    }
    line["headers"] = headers;
    line["body"] = req.body;
    const std::lock_guard<std::mutex> lock(mu_);
    std::ofstream out(opts_.requests, std::ios::app | std::ios::binary);
    out << line.dump() << "\n";
  }

  Options opts_;
  std::mutex mu_;
  std::map<std::string, long long> served_;  // responses so far, by archive name
  long long apiFaulted_ = 0;                 // API requests the fault has hit so far (under mu_)
  std::atomic<bool> stopping_ = false;       // the servers are stopping: hung requests end
};

bool writeReady(const std::string& path, int http, int https) {
  json ready;
  ready["http"] = http;
  ready["https"] = https;
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << ready.dump() << "\n";
    if (!f.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

// Reads serve's arguments into o: 0, or the status of a bad command line.
int parseServeArgs(const std::vector<std::string>& args, Options& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return usage("missing value of " + a);
    const std::string v = args[++i];
    long long n = 0;
    if (a == "--release")
      o.release = v;
    else if (a == "--files")
      o.files = v;
    else if (a == "--host")
      o.host = v;
    else if (a == "--cert")
      o.cert = v;
    else if (a == "--key")
      o.key = v;
    else if (a == "--ready")
      o.ready = v;
    else if (a == "--requests")
      o.requests = v;
    else if (a == "--api-fault" && validApiFault(v))
      o.apiFault = v;
    else if (a == "--api-fault-times" && parseInt(v, n))
      o.apiFaultTimes = n;
    else if (a == "--fault") {
      if (!parseFault(v, o)) return usage("bad fault " + v);
    } else if ((a == "--http-port" || a == "--https-port") && parseInt(v, n) && n <= 65535) {
      (a == "--http-port" ? o.httpPort : o.httpsPort) = static_cast<int>(n);
    } else {
      return usage("bad argument " + a + " " + v);
    }
  }
  if (o.release.empty() || o.files.empty()) return usage("--release and --files are required");
  if (o.httpsPort >= 0 && (o.cert.empty() || o.key.empty())) return usage("HTTPS needs --cert and --key");
  return 0;
}

// The signals that stop the server. They are taken by sigwait, so they are blocked
// before any server thread starts.
sigset_t blockStopSignals() {
  // A client that goes away mid-response must not end the server (OpenSSL writes without
  // MSG_NOSIGNAL).
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// The servers and the ports they are bound to; HTTPS only when asked for.
struct Listeners {
  httplib::Server http;
  std::unique_ptr<httplib::SSLServer> https;
  int httpPort = -1;
  int httpsPort = -1;
};

// Binds the servers to the ports asked for, or to free ones for port 0; false after
// saying why not.
bool bindListeners(const Options& o, Listeners& l) {
  l.httpPort =
      o.httpPort ? (l.http.bind_to_port(o.host, o.httpPort) ? o.httpPort : -1) : l.http.bind_to_any_port(o.host);
  if (l.httpPort <= 0) {
    std::fprintf(stderr, "korvex-release serve: cannot listen on %s:%d\n", o.host.c_str(), o.httpPort);
    return false;
  }
  if (o.httpsPort < 0) return true;
  l.https = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
  if (!l.https->is_valid()) {
    std::fprintf(stderr, "korvex-release serve: cannot load %s / %s\n", o.cert.c_str(), o.key.c_str());
    return false;
  }
  l.httpsPort =
      o.httpsPort ? (l.https->bind_to_port(o.host, o.httpsPort) ? o.httpsPort : -1) : l.https->bind_to_any_port(o.host);
  if (l.httpsPort <= 0) {
    std::fprintf(stderr, "korvex-release serve: cannot listen on %s:%d\n", o.host.c_str(), o.httpsPort);
    return false;
  }
  return true;
}

// Serves until a stop signal comes (or at once when the ready file cannot be written),
// then stops the servers: the exit status.
int serveUntilStopped(const Options& o, Listeners& l, StandIn& standIn, const sigset_t& stop,
                      const std::string& httpBase, const std::string& httpsBase) {
  std::thread httpThread([&l] { l.http.listen_after_bind(); });
  std::thread httpsThread;
  if (l.https) httpsThread = std::thread([&l] { l.https->listen_after_bind(); });
  std::fprintf(stdout, "korvex-release serve: api %s/api", httpBase.c_str());
  if (l.https) std::fprintf(stdout, " and %s/api", httpsBase.c_str());
  std::fprintf(stdout, ", archives from %s\n", o.files.c_str());
  std::fflush(stdout);
  int status = 0;
  if (!o.ready.empty() && !writeReady(o.ready, l.httpPort, l.httpsPort)) {
    std::fprintf(stderr, "korvex-release serve: cannot write %s\n", o.ready.c_str());
    status = 1;
  } else {
    int sig = 0;
    sigwait(&stop, &sig);
  }
  standIn.Stop();
  l.http.stop();
  if (l.https) l.https->stop();
  httpThread.join();
  if (httpsThread.joinable()) httpsThread.join();
  return status;
}

}  // namespace

int RunServe(const std::vector<std::string>& args) {
  Options o;
  if (int status = parseServeArgs(args, o); status != 0) return status;
  const sigset_t stop = blockStopSignals();
  Listeners l;
  if (!bindListeners(o, l)) return 1;
  // The test certificate names localhost; archive addresses follow the API's scheme.
  const std::string httpBase = "http://" + o.host + ":" + std::to_string(l.httpPort);
  const std::string httpsBase = "https://localhost:" + std::to_string(l.httpsPort);
  StandIn standIn(o);
  standIn.Route(l.http, httpBase);
  if (l.https) standIn.Route(*l.https, httpsBase);
  return serveUntilStopped(o, l, standIn, stop, httpBase, httpsBase);
}

}  // namespace release_tool
