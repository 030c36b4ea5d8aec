// Figures for unpacking a component archive: unzipSafe against the reference
// `unzip -q -o archive -d dir` (Info-ZIP) on the same archive, each into a fresh
// directory, alternating in one run, and the peak resident memory of this process.
// The archive (built by bench/make_zip.py) holds one large file and many small ones in
// nested directories. Target: at most 1.0x the reference's time.
//   build/native/bin/unzip_bench [big MiB=256] [small files=5000] [rounds=3]
// Before every timed run the file system is synced, so neither side pays for the other's
// write-back. unzipSafe makes every file durable before it returns (natively one sync
// of the file system at the end); unzip does not, so the figure of unzip followed by sync
// is printed as well.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "desktop/archive/unzip_internal.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/http_server.h"

using namespace bench;

int main(int argc, char** argv) {
  const long bigMiB = argc > 1 ? std::atol(argv[1]) : 256;
  const long smallFiles = argc > 2 ? std::atol(argv[2]) : 5000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  const std::string script = ktest::SourceFile("bench/make_zip.py");
  if (script.empty()) {
    std::fprintf(stderr, "bench/make_zip.py not found above this program\n");
    return 1;
  }
  const std::string dir = workDir("unzip");
  if (dir.empty()) return 1;
  const std::string zip = dir + "/bench.zip";
  std::printf("building the archive (%ld MiB file + %ld files of up to 16 KiB)...\n", bigMiB, smallFiles);
  std::fflush(stdout);
  if (!run("python3 '" + script + "' '" + zip + "' big/payload.bin=" + std::to_string(bigMiB) +
           "M small/=" + std::to_string(smallFiles) + "x16K")) {
    return 1;
  }
  const auto zipSize = platform::Stat(zip);
  const long rssBefore = peakRssKiB();

  std::vector<double> refTimes, refSyncTimes, ourTimes;
  auto reference = [&](int round) {
    const std::string out = dir + "/ref-" + std::to_string(round);
    const double t = timed("unzip -q -o '" + zip + "' -d '" + out + "'");
    (void)platform::RemoveAll(out);
    const double ts = timed("unzip -q -o '" + zip + "' -d '" + out + "' && sync");
    (void)platform::RemoveAll(out);
    refTimes.push_back(t);
    refSyncTimes.push_back(ts);
    return t >= 0 && ts >= 0;
  };
  auto ours = [&](int round, bool compare) {
    const std::string out = dir + "/ours-" + std::to_string(round);
    if (!run("sync")) return false;
    const auto t0 = Clock::now();
    er::Error err = desktop::unzipSafe(zip, out);
    ourTimes.push_back(secondsSince(t0));
    if (err) {
      std::fprintf(stderr, "unzipSafe failed: %s\n", err.Text().c_str());
      return false;
    }
    if (compare) {
      // Once: both sides unpack the same tree, byte for byte.
      const std::string ref = dir + "/check";
      if (!run("unzip -q -o '" + zip + "' -d '" + ref + "' && diff -r -q '" + ref + "' '" + out + "'")) return false;
      (void)platform::RemoveAll(ref);
    }
    (void)platform::RemoveAll(out);
    return true;
  };
  const bool ok = alternate(rounds, reference, ours);
  (void)platform::RemoveAll(dir);
  if (!ok) return 1;

  const double ref = median(refTimes), refSync = median(refSyncTimes), our = median(ourTimes);
  const double mb = static_cast<double>(bigMiB * 1048576 + smallFiles * 10240) / 1e6;
  std::printf("archive                  %.1f MB: one %ld MiB file + %ld small files, %d rounds (medians)\n",
              zipSize ? static_cast<double>(zipSize->size) / 1e6 : 0.0, bigMiB, smallFiles, rounds);
  std::printf("unzip -q -o              %.3f s  (about %.0f MB/s unpacked)\n", ref, mb / ref);
  std::printf("unzip -q -o && sync      %.3f s\n", refSync);
  std::printf("unzipSafe                %.3f s  (about %.0f MB/s unpacked)\n", our, mb / our);
  std::printf("time ratio               %.2fx  (target <= 1.00x; %.2fx against unzip && sync)\n", our / ref,
              our / refSync);
  std::printf("peak resident memory     %.1f MiB  (%.1f MiB before the first extraction)\n",
              static_cast<double>(peakRssKiB()) / 1024, static_cast<double>(rssBefore) / 1024);
  return 0;
}
