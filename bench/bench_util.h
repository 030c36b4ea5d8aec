// Timing, medians, peak memory and shell commands shared by the benchmarks.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace bench
