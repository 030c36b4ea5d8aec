// faultPoint for the crash tests, linked into test builds of the programs in place of the
// shipped no-op. Two environment variables drive it:
//   KORVEX_FAULT_TRACE=FILE  appends "<step>\t<occurrence>\t<bytes so far>" for every moment reached,
//                            so a harness learns which moments a run passes through;
//   KORVEX_FAULT_KILL=SPEC   ends the process abruptly (SIGKILL, TerminateProcess) at one moment:
//                            "<step>#<n>" at the step's n-th occurrence, "<step>@<bytes>" at the
//                            occurrence with which the step's bytes, summed over the run, reach bytes.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/fault_point_internal.h"
#include "fault_kill.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

struct Kill {
  std::string step;
  std::int64_t occurrence = 0;  // > 0 for "#"
  std::int64_t bytes = 0;       // > 0 for "@"
};

std::optional<Kill> parseKill(const std::string& spec) {
  const auto at = spec.find_last_of("#@");
  if (at == std::string::npos || at == 0) return std::nullopt;
  Kill k;
  k.step = spec.substr(0, at);
  try {
    (spec[at] == '#' ? k.occurrence : k.bytes) = std::stoll(spec.substr(at + 1));
  } catch (...) {
    return std::nullopt;
  }
  return k;
}

struct Seen {
  std::int64_t occurrences = 0;
  std::int64_t bytes = 0;
};

class Points {
 public:
  Points() : trace_(platform::GetEnv("KORVEX_FAULT_TRACE")) {
    if (auto spec = platform::GetEnv("KORVEX_FAULT_KILL")) kill_ = parseKill(*spec);
  }

  void Reached(std::string_view step, std::int64_t bytes) {
    {
      std::lock_guard lk(currentMu_);
      current_ = step;
    }
    std::lock_guard lk(mu_);
    Seen& s = seen_[std::string(step)];
    s.occurrences++;
    if (bytes > 0) s.bytes += bytes;
    if (trace_) {
      if (auto f = platform::File::Open(*trace_, platform::File::Mode::Append, 0644)) {
        (void)f->Write(std::string(step) + "\t" + std::to_string(s.occurrences) + "\t" + std::to_string(s.bytes) +
                       "\n");
      }
    }
    if (kill_ && kill_->step == step &&
        (kill_->occurrence > 0 ? s.occurrences == kill_->occurrence : kill_->bytes > 0 && s.bytes >= kill_->bytes)) {
      ktest::KillSelfNow();
    }
  }

  // Its own lock: the recorder asks for it from inside the file writes Reached makes.
  std::string Current() {
    std::lock_guard lk(currentMu_);
    return current_;
  }

 private:
  std::mutex currentMu_;
  std::string current_;
  std::mutex mu_;
  std::optional<std::string> trace_;
  std::optional<Kill> kill_;
  std::map<std::string, Seen, std::less<>> seen_;
};

Points& points() {
  static Points points;
  return points;
}

}  // namespace

namespace ktest {
std::string CurrentFaultPoint() { return points().Current(); }
}  // namespace ktest

namespace desktop {

void faultPoint(std::string_view step, std::int64_t bytes) { points().Reached(step, bytes); }

}  // namespace desktop
