// Timing, medians, peak memory and shell commands shared by the benchmarks.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // KiB on Linux
}

// Runs a shell command; false (and a line on stderr) when it fails.
inline bool run(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "command failed: %s\n", command.c_str());
  return false;
}

// The time of a shell command, after writing back everything dirty so the run starts
// clean; -1 when it fails.
inline double timed(const std::string& command) {
  if (!run("sync")) return -1;
  const auto t0 = Clock::now();
  if (!run(command)) return -1;
  return secondsSince(t0);
}

// A fresh working directory /tmp/korvex-NAME-bench-PID; "" (and a line on stderr) when it
// cannot be created.
inline std::string workDir(const std::string& name) {
  const std::string dir = "/tmp/korvex-" + name + "-bench-" + std::to_string(platform::CurrentProcessId());
  (void)platform::RemoveAll(dir);
  if (!platform::MkdirAll(dir)) {
    std::fprintf(stderr, "cannot create %s\n", dir.c_str());
    return {};
  }
  return dir;
}

// Runs rounds of the reference and of our side, alternating which goes first so that both
// see the same machine load and cache state; ours is told when it runs for the first time
// (compare), to check once that both sides produced the same. False as soon as a side fails.
inline bool alternate(int rounds, const std::function<bool(int round)>& reference,
                      const std::function<bool(int round, bool compare)>& ours) {
  for (int round = 0; round < rounds; ++round) {
    const bool ok =
        round % 2 == 0 ? reference(round) && ours(round, round == 0) : ours(round, false) && reference(round);
    if (!ok) return false;
  }
  return true;
}

}  // namespace bench
