/*
 * Reads and sets environment variables, collects command-line arguments, chooses the user's
 * configuration and temporary directories, and writes text to the standard streams. The directory
 * functions read their variables through GetEnv, and the stream functions share one write loop
 * whose errno WriteStdout inspects after a failure.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/env.h"

namespace platform {

namespace {

// Writes all of text to fd; false when the stream is not there or a write fails.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept fewer bytes than asked; dropping those makes the next pass continue where
    // it stopped.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) out.emplace_back(argv[i]);
  return out;
}

Result<std::string> UserConfigDir() {
  // A relative value is passed over: XDG_CONFIG_HOME=conf with HOME=/home/u gives /home/u/.config.
  if (auto xdg = GetEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  if (auto home = GetEnv("HOME"); home && !home->empty()) return *home + "/.config";
  SysError e;
  e.op = "UserConfigDir";
  e.message = "neither $XDG_CONFIG_HOME nor $HOME are defined";
  return std::unexpected(std::move(e));
}

Result<std::string> UserTempDir() {
  std::string dir = "/tmp";
  // Trailing slashes are then stripped, so /var/tmp// becomes /var/tmp, but a lone / is kept.
  if (auto tmp = GetEnv("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/') dir = *tmp;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

void WriteStderr(const std::string& text) { writeAll(STDERR_FILENO, text); }

bool WriteStdout(const std::string& text) {
  if (writeAll(STDOUT_FILENO, text)) return true;
  // A closed standard output counts as "no stream", which is not a failure.
  return errno == EBADF;
}

}  // namespace platform
