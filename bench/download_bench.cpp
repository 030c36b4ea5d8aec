// Figures for the component download: fetching and verifying one archive from a loopback
// server with downloadAndVerify, against the reference `curl -o file URL && sha256sum file`
// run side by side in the same measurement, and the peak resident memory of this process.
// Targets: at most 0.9x the reference's time and at most 16 MiB resident. Also the same
// archive cut twice (at a third and at two thirds) and resumed with ranges, against the
// uncut download; the pauses before the further requests are left out of that figure.
// The rounds alternate which side runs first (bench_util.h), so neither always meets a cold cache.
//   build/native/bin/download_bench [MiB=512] [rounds=3]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench_util.h"
#include "desktop/transfer/download.h"
#include "desktop/transfer/download_internal.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/http_server.h"

using namespace bench;

namespace {

// The digest of the server's /data body of size bytes, hashed in 1 MiB pieces.
std::string patternDigest(std::size_t size) {
  const std::size_t period = 251 * 4096;
  const std::string block = ktest::Pattern(period + 251);
  platform::Sha256 sha;
  for (std::size_t off = 0; off < size;) {
    const std::size_t n = std::min(period, size - off);
    if (!sha.Update(std::string_view(block).substr(off % 251, n))) return {};
    off += n;
  }
  return sha.FinalHex().value_or("");
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t size = static_cast<std::size_t>(mib) << 20;

  const std::string dir = workDir("download");
  if (dir.empty()) return 1;
  ktest::HttpTestServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "the loopback server did not start\n");
    return 1;
  }
  const std::string url = server.Url("/data?size=" + std::to_string(size));
  desktop::Component component;
  component.Kind = "app";
  component.Id = "korvex";
  component.Version = "bench";
  component.Url = url;
  component.Size = static_cast<std::int64_t>(size);
  component.Sha256 = patternDigest(size);
  const std::string ours = dir + "/.korvex-update.zip";
  const std::string theirs = dir + "/reference.zip";
  const std::string reference = "curl -s -f -o '" + theirs + "' '" + url + "' && sha256sum '" + theirs + "' >/dev/null";
  const long rssBefore = peakRssKiB();

  std::vector<double> refTimes, ourTimes, cutTimes;
  std::int64_t reported = 0;
  std::int64_t resumedReported = 0;
  const std::array<std::chrono::milliseconds, 5> noPauses{};
  auto theReference = [&](int) {
    const auto t0 = Clock::now();
    if (std::system(reference.c_str()) != 0) {
      std::fprintf(stderr, "reference command failed: %s\n", reference.c_str());
      return false;
    }
    refTimes.push_back(secondsSince(t0));
    (void)platform::Remove(theirs);
    return true;
  };
  // The digest is checked by the download itself: nothing to compare.
  auto ourDownloads = [&](int round, bool) {
    auto t0 = Clock::now();
    er::Error err = desktop::downloadAndVerify(
        base::Background(), ours, component, [&](std::int64_t done, std::int64_t) { reported = done; }, component.Size);
    ourTimes.push_back(secondsSince(t0));
    if (err) {
      std::fprintf(stderr, "downloadAndVerify failed: %s\n", err.Text().c_str());
      return false;
    }
    (void)platform::Remove(ours);

    desktop::Component cut = component;
    cut.Url = url + "&key=bench-cut-" + std::to_string(round) +
              "&ranges=1&etag=%22bench%22&cut=" + std::to_string(size / 3) + "," + std::to_string(size / 3 * 2);
    t0 = Clock::now();
    err = desktop::downloadAndVerifyWithin(
        base::Background(), ours, cut, [&](std::int64_t done, std::int64_t) { resumedReported = done; },
        desktop::kDownloadTimeout, noPauses);
    cutTimes.push_back(secondsSince(t0));
    if (err) {
      std::fprintf(stderr, "the resumed download failed: %s\n", err.Text().c_str());
      return false;
    }
    (void)platform::Remove(ours);
    return true;
  };
  const bool ok = alternate(rounds, theReference, ourDownloads);
  (void)platform::RemoveAll(dir);
  if (!ok) return 1;

  const double ref = median(refTimes), our = median(ourTimes), resumed = median(cutTimes);
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("archive                  %ld MiB from a loopback server, %d rounds (medians)\n", mib, rounds);
  std::printf("curl -o && sha256sum     %.3f s  (%.0f MB/s)\n", ref, mb / ref);
  std::printf("downloadAndVerify        %.3f s  (%.0f MB/s), last progress %lld bytes\n", our, mb / our,
              static_cast<long long>(reported));
  std::printf("time ratio               %.2fx  (target <= 0.90x)\n", our / ref);
  std::printf(
      "cut twice and resumed    %.3f s  (%.2fx the uncut download), last progress %lld bytes;\n"
      "                         without the pauses before the two further requests (1 s + 2 s)\n",
      resumed, resumed / our, static_cast<long long>(resumedReported));
  std::printf("peak resident memory     %.1f MiB  (target <= 16 MiB; %.1f MiB before the first download)\n",
              static_cast<double>(peakRssKiB()) / 1024, static_cast<double>(rssBefore) / 1024);
  return 0;
}
