// fake_app: a stand-in for the programs the shell starts (korvex.exe above all). It
// records how it was started and exits:
//   - into $KORVEX_FAKE_APP_RECORD when set, else fake_app.record.json beside itself;
//   - the record is one JSON object: "args" (after the program name, UTF-8), "workdir",
//     "startTimeMs" (milliseconds since the Unix epoch), "pid", "exe", "stdio" (what
//     "stdin", "stdout" and "stderr" are: "null", "none", "console", "file", "pipe",
//     "other"), "showWindow" (the show state asked for on Windows, or null), and "env"
//     with the variables named in $KORVEX_FAKE_APP_ENV (comma-separated; null when unset);
//   - the file is written under a temporary name and renamed, so a reader never sees
//     half of it;
//   - with $KORVEX_FAKE_APP_STARTS it also appends its pid and a line end to that file,
//     so a test can count starts that would overwrite each other's record;
//   - with $KORVEX_FAKE_APP_SLEEP_MS it stays alive that long after recording (a running
//     program whose files are in use).
// The exit status is 0, or 3 when the record cannot be written.
#include <charconv>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "probe.h"

namespace {

std::string dirOf(const std::string& path) {
  const std::size_t cut = path.find_last_of(platform::kWindowsPaths ? "\\/" : "/");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::system_clock::now();
  const auto exe = platform::SelfExePath();
  const auto workdir = platform::AbsolutePath(".");

  nlohmann::json rec;
  rec["args"] = platform::CommandLineArgs(argc, argv);
  rec["workdir"] = workdir ? *workdir : std::string();
  rec["startTimeMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
  rec["pid"] = platform::CurrentProcessId();
  rec["exe"] = exe ? *exe : std::string();
  rec["stdio"] = {{"stdin", ktest::StdioKind(0)}, {"stdout", ktest::StdioKind(1)}, {"stderr", ktest::StdioKind(2)}};
  if (auto show = ktest::StartupShowWindow()) {
    rec["showWindow"] = *show;
  } else {
    rec["showWindow"] = nullptr;
  }
  nlohmann::json env = nlohmann::json::object();
  if (auto names = platform::GetEnv("KORVEX_FAKE_APP_ENV")) {
    std::size_t start = 0;
    while (start <= names->size()) {
      std::size_t comma = names->find(',', start);
      if (comma == std::string::npos) comma = names->size();
      const std::string name = names->substr(start, comma - start);
      if (!name.empty()) {
        auto value = platform::GetEnv(name);
        env[name] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
      }
      start = comma + 1;
    }
  }
  rec["env"] = env;

  std::string path;
  if (auto p = platform::GetEnv("KORVEX_FAKE_APP_RECORD"); p && !p->empty()) {
    path = *p;
  } else {
    path = dirOf(exe ? *exe : std::string(".")) + platform::kPathSeparator + "fake_app.record.json";
  }
  const std::string text = rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string tmp = path + "." + std::to_string(platform::CurrentProcessId()) + ".tmp";
  if (!platform::WriteFile(tmp, text) || !platform::RenameReplace(tmp, path)) return 3;
  if (auto starts = platform::GetEnv("KORVEX_FAKE_APP_STARTS"); starts && !starts->empty()) {
    auto f = platform::File::Open(*starts, platform::File::Mode::Append);
    if (!f || !f->Write(std::to_string(platform::CurrentProcessId()) + "\n") || !f->Close()) return 3;
  }

  if (auto sleep = platform::GetEnv("KORVEX_FAKE_APP_SLEEP_MS")) {
    long long ms = 0;
    std::from_chars(sleep->data(), sleep->data() + sleep->size(), ms);
    platform::SleepFor(std::chrono::milliseconds(ms));
  }
  return 0;
}
