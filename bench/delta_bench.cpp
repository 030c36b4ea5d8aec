// Figures for delta packages: a release pair of an application of about 100 MB in which a 20 MB
// executable-like file changed in scattered places (1 % of its bytes, a few short runs inserted), a
// 5 MB asset was replaced, one file was added and one removed, and the rest is unchanged. Prints the
// delta's size as a share of the full archive (goal: at most 10 %), the time ApplyDelta takes to fill
// a staging directory against the time unzipSafe takes to unpack the full archive (goal: no slower;
// both make their files durable), the peak memory of each in a process of its own, and the share for
// two real builds of the updater that differ only in their version (update and update_next beside
// this program, and update.exe and update_next.exe of the Windows build when it is there). Last, the
// whole install step from the loopback stand-in (korvex-release serve): ApplyRelease updating an
// install directory from 1.0.0 to 1.1.0 through the delta against through the full archive (goal: no
// slower), printed as a FIGURE line.
//   build/native/bin/delta_bench [total MiB=100] [rounds=3]
// korvex-release (the build's) packs the archives and makes the deltas.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/path.h"
#include "bench_util.h"
#include "desktop/apply/apply.h"
#include "desktop/archive/unzip_internal.h"
#include "desktop/delta/delta_internal.h"
#include "desktop/install/layout_internal.h"
#include "desktop/install/state_internal.h"
#include "desktop/release/release.h"
#include "platform/crypto.h"
#include "platform/fs.h"

using namespace bench;

namespace {

const std::string kTool = KORVEX_RELEASE_TOOL;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }

 private:
  std::uint64_t s_;
};

std::string randomBytes(Rng& r, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r.Next() >> 56);
  return s;
}

// Bytes shaped like a program: runs of code-like bytes (a small alphabet of opcodes and operands),
// tables of addresses, zero padding.
std::string executableLike(Rng& r, std::size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    const std::size_t run = 256 + r.Below(8192);
    switch (r.Below(4)) {
      case 0:
      case 1:
        for (std::size_t i = 0; i < run; ++i)
          s += static_cast<char>(r.Below(4) == 0 ? r.Next() >> 56 : 0x40 + r.Below(48));
        break;
      case 2:
        for (std::size_t i = 0; i < run / 4; ++i) {
          const std::uint32_t a = 0x401000 + static_cast<std::uint32_t>(r.Below(0x80000)) * 4;
          for (int k = 0; k < 4; ++k) s += static_cast<char>((a >> (8 * k)) & 0xff);
        }
        break;
      default:
        s.append(run, '\0');
    }
  }
  s.resize(n);
  return s;
}

// data with share of its bytes changed in short runs at random places, and three runs inserted.
std::string scattered(Rng& r, std::string data, double share) {
  for (std::size_t changed = 0; changed < data.size() * share;) {
    const std::size_t at = r.Below(data.size()), len = 1 + r.Below(16);
    for (std::size_t i = at; i < at + len && i < data.size(); ++i)
      data[i] = static_cast<char>(data[i] + 1 + r.Below(255));
    changed += len;
  }
  for (int i = 0; i < 3; ++i) data.insert(r.Below(data.size()), randomBytes(r, 64));
  return data;
}

bool write(const std::string& path, const std::string& data) {
  if (!platform::MkdirAll(base::path::Dir(path)) || !platform::WriteFile(path, data)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

std::string sha256Of(const std::string& path) {
  auto data = platform::ReadFile(path);
  platform::Sha256 h;
  if (!data || !h.Update(*data)) return {};
  return h.FinalHex().value_or("");
}

std::uint64_t sizeOf(const std::string& path) {
  auto st = platform::Stat(path);
  return st ? st->size : 0;
}

// Runs command and returns the value of its line "KEY value", or "" when it fails.
std::string runFor(const std::string& command, const std::string& key) {
  std::string value;
  if (FILE* p = popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      if (s.starts_with(key + " ")) value = s.substr(key.size() + 1, s.find_first_of("\r\n") - key.size() - 1);
    }
    if (pclose(p) != 0) value.clear();
  }
  if (value.empty()) std::fprintf(stderr, "command failed: %s\n", command.c_str());
  return value;
}

// The share one pair of updater builds costs as a delta; false when either is missing.
bool updaterPair(const std::string& dir, const std::string& label, const std::string& older, const std::string& newer) {
  if (!platform::Stat(older) || !platform::Stat(newer)) return false;
  for (const auto& [tree, program] : {std::pair{dir + "/old", older}, {dir + "/new", newer}}) {
    auto data = platform::ReadFile(program);
    if (!data || !write(tree + "/update.exe", *data)) return false;
  }
  if (!run("'" + kTool + "' pack --dir '" + dir + "/old' --out '" + dir + "/old.zip' >/dev/null") ||
      !run("'" + kTool + "' pack --dir '" + dir + "/new' --out '" + dir + "/new.zip' >/dev/null")) {
    return false;
  }
  const std::string ratio = runFor("'" + kTool + "' delta --from '" + dir + "/old.zip' --from-version 1.0.0 --to '" +
                                       dir + "/new.zip' --out '" + dir + "/delta.zip'",
                                   "Ratio");
  if (ratio.empty()) return false;
  std::printf("%-24s %.1f MB program, %.1f MB archive, delta %.3f MB = %.2f %% of the archive\n", label.c_str(),
              static_cast<double>(sizeOf(newer)) / 1e6, static_cast<double>(sizeOf(dir + "/new.zip")) / 1e6,
              static_cast<double>(sizeOf(dir + "/delta.zip")) / 1e6, std::atof(ratio.c_str()) * 100);
  (void)platform::RemoveAll(dir);
  return true;
}

// The update of an install directory holding 1.0.0 to 1.1.0 by ApplyRelease from korvex-release serve on the
// loopback (plain HTTP, which downloads may use), through the delta and through the full archive in
// alternating rounds; prints the FIGURE line. The stand-in's request log shows that the delta rounds
// fetched the delta alone.
bool installFigure(const std::string& dir, const std::string& sha, int rounds) {
  const std::string served = dir + "/served", ready = dir + "/ready.json", pidFile = dir + "/serve.pid";
  const std::string requests = dir + "/requests.jsonl";
  if (!run("mkdir -p '" + served + "' && ln '" + dir + "/new.zip' '" + dir + "/delta.zip' '" + served +
           "/' && echo '{}' > '" + dir + "/release.json'")) {
    return false;
  }
  if (!run("'" + kTool + "' serve --release '" + dir + "/release.json' --files '" + served +
           "' --http-port 0 --ready '" + ready + "' --requests '" + requests + "' >/dev/null 2>&1 & echo $! > '" +
           pidFile + "'")) {
    return false;
  }
  std::string ports;
  for (int i = 0; i < 200 && ports.empty(); ++i) {
    if (auto text = platform::ReadFile(ready)) ports = *text;
    if (ports.empty()) (void)run("sleep 0.05");
  }
  const std::size_t at = ports.find("\"http\":");
  const std::string pid = platform::ReadFile(pidFile).value_or("");
  auto stop = [&] { (void)run("kill " + pid.substr(0, pid.find('\n')) + " 2>/dev/null"); };
  if (at == std::string::npos || pid.empty()) {
    std::fprintf(stderr, "korvex-release serve did not start\n");
    stop();
    return false;
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(std::atoi(ports.c_str() + at + 7));

  const std::string install = dir + "/install";
  const std::string from = desktop::AppDirRel(desktop::kAppId, "1.0.0");
  if (er::Error e = desktop::unzipSafe(dir + "/old.zip", desktop::AppDirPath(install, "1.0.0"))) return stop(), false;
  if (er::Error e = desktop::CommitApp(install, from)) return stop(), false;
  desktop::Component full{.Kind = "app",
                          .Version = "1.1.0",
                          .Url = origin + "/files/new.zip",
                          .Sha256 = sha,
                          .Size = static_cast<std::int64_t>(sizeOf(dir + "/new.zip"))};
  desktop::Component delta = full;
  delta.Deltas = {{.From = "1.0.0",
                   .Url = origin + "/files/delta.zip",
                   .Sha256 = sha256Of(dir + "/delta.zip"),
                   .Size = static_cast<std::int64_t>(sizeOf(dir + "/delta.zip"))}};
  std::vector<double> fullTimes, deltaTimes;
  auto update = [&](const desktop::Component& c, std::vector<double>& times) {
    if (!run("sync")) return false;
    const desktop::Release release{.Latest = "1.1.0", .ManifestVersion = 1, .Components = {c}};
    const auto t = Clock::now();
    const er::Error err = desktop::ApplyRelease(base::Background(), install, release, {});
    times.push_back(secondsSince(t));
    if (err) std::fprintf(stderr, "ApplyRelease: %s\n", err.Text().c_str());
    // Back to 1.0.0 for the next round.
    const bool ok = !err && platform::RemoveAll(desktop::AppDirPath(install, "1.1.0")).has_value();
    const er::Error back = desktop::CommitApp(install, from);
    return ok && !back;
  };
  const bool ok = alternate(
      rounds, [&](int) { return update(full, fullTimes); }, [&](int, bool) { return update(delta, deltaTimes); });
  stop();
  // Each full round fetched the archive once; the delta rounds fetched only the delta.
  const std::string log = platform::ReadFile(requests).value_or("");
  int archives = 0;
  for (std::size_t p = log.find("/files/new.zip"); p != std::string::npos; p = log.find("/files/new.zip", p + 1)) {
    ++archives;
  }
  if (!ok || archives != rounds) {
    std::fprintf(stderr, "the install rounds failed or fetched the full archive %d times in %d rounds\n", archives,
                 rounds);
    return false;
  }
  const double f = median(fullTimes), d = median(deltaTimes);
  std::printf("FIGURE delta install %.3f s, full install %.3f s from the loopback stand-in (%.2fx; goal <= 1.00x)\n", d,
              f, d / f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // In a process of its own, so that its peak memory is the applying's alone: prints "peak KiB".
  if (argc == 4 && std::string(argv[1]) == "--unzip") {
    if (er::Error e = desktop::unzipSafe(argv[2], argv[3])) return std::fprintf(stderr, "%s\n", e.Text().c_str()), 1;
    std::printf("peak %ld\n", peakRssKiB());
    return 0;
  }
  if (argc == 7 && std::string(argv[1]) == "--apply") {
    if (er::Error e = desktop::ApplyDelta(argv[2], argv[3], argv[4], {.from = argv[5], .sha256 = argv[6]})) {
      return std::fprintf(stderr, "%s\n", e.Text().c_str()), 1;
    }
    std::printf("peak %ld\n", peakRssKiB());
    return 0;
  }
  const long totalMiB = argc > 1 ? std::atol(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  auto self = platform::SelfExePath();
  const std::string dir = workDir("delta");
  if (dir.empty() || !self) return 1;

  std::printf("building the release pair (%ld MiB)...\n", totalMiB);
  std::fflush(stdout);
  Rng r(26);
  const std::size_t mib = 1 << 20;
  const std::string program = executableLike(r, 20 * mib);
  if (!write(dir + "/old/korvex.exe", program) || !write(dir + "/new/korvex.exe", scattered(r, program, 0.01)) ||
      !write(dir + "/old/assets/intro.bin", randomBytes(r, 5 * mib)) ||
      !write(dir + "/new/assets/intro.bin", randomBytes(r, 5 * mib)) ||
      !write(dir + "/old/plugins/legacy.dll", executableLike(r, mib)) ||
      !write(dir + "/new/plugins/added.dll", executableLike(r, mib))) {
    return 1;
  }
  // The rest, unchanged: half media that does not compress, half libraries that do.
  const long rest = totalMiB - 27;
  for (long i = 0; i < rest; i += 4) {
    const std::string data = i % 8 == 0 ? randomBytes(r, 4 * mib) : executableLike(r, 4 * mib);
    const std::string name = "/data/part-" + std::to_string(i / 4) + ".bin";
    if (!write(dir + "/old" + name, data) || !write(dir + "/new" + name, data)) return 1;
  }
  const std::string q = "'" + kTool + "' ";
  if (!run(q + "pack --dir '" + dir + "/old' --out '" + dir + "/old.zip' >/dev/null") ||
      !run(q + "pack --dir '" + dir + "/new' --out '" + dir + "/new.zip' >/dev/null")) {
    return 1;
  }
  const auto t0 = Clock::now();
  const std::string ratio = runFor(q + "delta --from '" + dir + "/old.zip' --from-version 1.0.0 --to '" + dir +
                                       "/new.zip' --out '" + dir + "/delta.zip'",
                                   "Ratio");
  const double makeSeconds = secondsSince(t0);
  if (ratio.empty()) return 1;
  const std::string sha = sha256Of(dir + "/new.zip");
  const std::string base = dir + "/base";
  if (er::Error e = desktop::unzipSafe(dir + "/old.zip", base)) {
    std::fprintf(stderr, "unpacking the old archive: %s\n", e.Text().c_str());
    return 1;
  }

  std::vector<double> fullTimes, deltaTimes;
  std::string fullPeak, deltaPeak;
  const std::string me = "'" + *self + "' ";
  auto full = [&](int round) {
    const std::string out = dir + "/full-" + std::to_string(round);
    if (!run("sync")) return false;
    const auto t = Clock::now();
    fullPeak = runFor(me + "--unzip '" + dir + "/new.zip' '" + out + "'", "peak");
    fullTimes.push_back(secondsSince(t));
    (void)platform::RemoveAll(out);
    return !fullPeak.empty();
  };
  auto delta = [&](int round, bool compare) {
    const std::string out = dir + "/staging-" + std::to_string(round);
    if (!run("sync")) return false;
    const auto t = Clock::now();
    deltaPeak = runFor(me + "--apply '" + dir + "/delta.zip' '" + base + "' '" + out + "' 1.0.0 " + sha, "peak");
    deltaTimes.push_back(secondsSince(t));
    // Once: the delta made the same tree as the full archive.
    if (compare && !run("diff -r -q '" + dir + "/new' '" + out + "'")) return false;
    (void)platform::RemoveAll(out);
    return !deltaPeak.empty();
  };
  const bool ok = alternate(rounds, full, delta);

  const double fullSize = static_cast<double>(sizeOf(dir + "/new.zip")) / 1e6;
  const double deltaSize = static_cast<double>(sizeOf(dir + "/delta.zip")) / 1e6;
  if (ok) {
    std::printf("release                  %.1f MB unpacked, full archive %.1f MB, %d rounds (medians)\n",
                static_cast<double>(totalMiB * mib) / 1e6, fullSize, rounds);
    std::printf("delta                    %.2f MB = %.2f %% of the full archive  (goal <= 10 %%); made in %.1f s\n",
                deltaSize, std::atof(ratio.c_str()) * 100, makeSeconds);
    const double f = median(fullTimes), d = median(deltaTimes);
    std::printf("unzipSafe, full archive  %.3f s\n", f);
    std::printf("ApplyDelta               %.3f s  (%.2fx the full unpacking; goal <= 1.00x)\n", d, d / f);
    std::printf("peak resident memory     ApplyDelta %.1f MiB, unzipSafe %.1f MiB (whole process)\n",
                std::atof(deltaPeak.c_str()) / 1024, std::atof(fullPeak.c_str()) / 1024);
  }
  const bool installed = ok && installFigure(dir, sha, rounds);
  (void)platform::RemoveAll(dir);
  if (!installed) return 1;

  // Two builds of the updater that differ only in their version string.
  const std::string bin = base::path::Dir(*self);
  bool any = updaterPair(dir + "-native", "update (native)", bin + "/update", bin + "/update_next");
  const std::string win = base::path::Join({bin, "../../windows/bin"});
  any = updaterPair(dir + "-windows", "update.exe (Windows)", win + "/update.exe", win + "/update_next.exe") || any;
  if (!any) std::printf("no pair of updater builds found beside this program\n");
  return 0;
}
