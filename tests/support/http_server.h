// Starts tests/support/http_test_server.py for the tests of one suite and stops it
// again. The server is a Unix program in both builds: under Wine the Windows test binary
// starts it through Wine's support for Unix executables, so both builds run the same
// cases against the same server.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/process.h"

namespace ktest {

// A path of the source tree found by walking up from the test executable's directory
// (build directories live inside the tree); "" when not found. Native form.
inline std::string SourceFile(std::string_view relative) {
  auto self = platform::SelfExePath();
  if (!self) return {};
  std::string dir = *self;
  std::string rel(relative);
  if (platform::kWindowsPaths) {
    for (char& c : rel) {
      if (c == '/') c = '\\';
    }
  }
  for (;;) {
    const std::size_t cut = dir.find_last_of(platform::kWindowsPaths ? "\\/" : "/");
    if (cut == std::string::npos || cut == 0) return {};
    dir.erase(cut);
    std::string candidate = dir + platform::kPathSeparator + rel;
    if (auto info = platform::Stat(candidate); info && info->exists) return candidate;
  }
}

// The Unix form of a path for the server process: under Wine, Z: is the Unix root.
inline std::string UnixPath(std::string path) {
  if (!platform::kWindowsPaths) return path;
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

class HttpTestServer {
 public:
  // Plain HTTP always. With tls also HTTPS on tlsPort() (a certificate from the test CA
  // for localhost only) and on untrustedPort() (localhost and 127.0.0.1, from a CA that
  // nothing trusts).
  explicit HttpTestServer(bool tls = false) {
    const std::string script = SourceFile("tests/support/http_test_server.py");
    if (script.empty()) return;
    // Under Wine the server is a Unix program: Z: is the Unix root.
    const std::string python = platform::kWindowsPaths ? "Z:\\usr\\bin\\python3" : "/usr/bin/python3";
    // /ping answers with it, so the test knows the server on that port is the one it started.
    token_ = std::to_string(std::random_device{}());
    // The server takes the ports the system gives it and names them in this file: no port is
    // guessed, so none can be taken by someone else.
    const std::string name =
        "korvex-http-server-" + std::to_string(platform::CurrentProcessId()) + "-" + token_ + ".ports";
    const std::string portsFile = (platform::kWindowsPaths ? "Z:\\tmp\\" : "/tmp/") + name;
    platform::ProcessSpec spec;
    spec.program = python;
    spec.args = {UnixPath(script), "--ports-file", UnixPath(portsFile), "--token", token_, "--idle-exit", "120"};
    if (tls) {
      for (const char* cert : {"server", "untrusted"}) {
        const std::string base = std::string("tests/support/tls/") + cert;
        spec.args.insert(spec.args.end(),
                         {"--tls", UnixPath(SourceFile(base + ".pem")) + ":" + UnixPath(SourceFile(base + ".key"))});
      }
    }
    if (!platform::StartProcess(spec, platform::StartStyle::Hidden)) return;
    // Generous: Python starts slowly on a busy machine, and more so under Wine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto ports = platform::ReadFile(portsFile);
    while (!ports && std::chrono::steady_clock::now() < deadline) {
      platform::SleepFor(std::chrono::milliseconds(50));
      ports = platform::ReadFile(portsFile);
    }
    if (!ports) return;
    (void)platform::Remove(portsFile);
    std::istringstream in(*ports);
    in >> port_;
    if (tls) in >> tlsPort_ >> untrustedPort_;
    in >> closedPort_;
    if (!in) return;
    platform::HttpRequest ping;
    ping.url = Url("/ping");
    ping.timeout = std::chrono::seconds(10);
    auto r = platform::HttpFetch(ping);
    ok_ = r && r->response.status == 200 && r->body == token_;
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;
  ~HttpTestServer() {
    if (port_ == 0) return;
    platform::HttpRequest quit;
    quit.url = Url("/quit");
    quit.timeout = std::chrono::seconds(5);
    (void)platform::HttpFetch(quit);
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  int untrustedPort() const { return untrustedPort_; }
  // A port that nothing listened on when the server started.
  int closedPort() const { return closedPort_; }
  // http://127.0.0.1:port followed by path.
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // https://host:port followed by path.
  static std::string TlsUrl(std::string_view host, int port, std::string_view path) {
    return "https://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
  }

 private:
  int port_ = 0;
  int tlsPort_ = 0;
  int untrustedPort_ = 0;
  int closedPort_ = 0;
  std::string token_;
  bool ok_ = false;
};

// Byte i of the server's /data bodies.
inline char PatternByte(std::uint64_t i) { return static_cast<char>(i % 251); }

inline std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = PatternByte(i);
  return out;
}

}  // namespace ktest
