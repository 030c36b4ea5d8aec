// Figures for applying a release: ApplyRelease of a shell + app + runtime release from
// a loopback server into an empty install directory, against a shell script doing the
// same work with curl, sha256sum, unzip, cp and mv, alternating in one run, and the
// peak resident memory of this process. The archives are built by bench/make_zip.py.
// Target: at most 1.0x the script's time.
//   build/native/bin/apply_bench [app MiB=60] [runtime MiB=30] [rounds=3]
// Before every timed run the file system is synced, so neither side pays for the other's
// write-back. ApplyRelease makes each unpacked file durable before it publishes it; the
// script does not, so the figure of the script followed by sync is printed as well.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench_util.h"
#include "desktop/apply/apply.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/http_server.h"

using namespace bench;

namespace {

// The reference: for each archive download, check, unpack into a staging directory,
// delete the archive and rename the staging directory into place; then the shell's
// programs go to the top and the state file is written, as the installers do.
constexpr const char* kReferenceScript = R"sh(set -e
I=$1
fetch() {  # url digest dir
  curl -s -f -o "$I/.ref.zip" "$1"
  echo "$2  $I/.ref.zip" | sha256sum -c --quiet -
  rm -rf "$3.partial"
  mkdir -p "$(dirname "$3")"
  unzip -q -o "$I/.ref.zip" -d "$3.partial"
  rm -f "$I/.ref.zip"
  mv "$3.partial" "$3"
}
mkdir -p "$I"
fetch "$SHELL_URL" "$SHELL_SHA" "$I/shell/s/2.0"
cp "$I/shell/s/2.0/launcher.exe" "$I/launcher.exe.tmp"
mv "$I/launcher.exe.tmp" "$I/launcher.exe"
cp "$I/shell/s/2.0/update.exe" "$I/update.exe.new"
printf '{"shell":"shell/s/2.0"}\n' >"$I/state.json.tmp" && mv "$I/state.json.tmp" "$I/state.json"
fetch "$APP_URL" "$APP_SHA" "$I/app/korvex/1.0.0"
printf '{"shell":"shell/s/2.0","app":"app/korvex/1.0.0"}\n' >"$I/state.json.tmp" && mv "$I/state.json.tmp" "$I/state.json"
fetch "$RUNTIME_URL" "$RUNTIME_SHA" "$I/runtime/ff/6.0"
)sh";

// The SHA-256 digest of the file at path in hex, and its size in bytes.
std::optional<std::string> fileDigest(const std::string& path, std::uint64_t& bytes) {
  auto f = platform::File::Open(path, platform::File::Mode::Read);
  if (!f) return std::nullopt;
  platform::Sha256 sha;
  std::string buf(1 << 20, '\0');
  bytes = 0;
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (!sha.Update(std::string_view(buf.data(), *n))) return std::nullopt;
    bytes += *n;
  }
  auto hex = sha.FinalHex();
  if (!hex) return std::nullopt;
  return *hex;
}

struct Archive {
  const char* kind;
  const char* id;
  const char* version;
  std::string spec;  // make_zip.py arguments
  desktop::Component component{};
  std::uint64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const long appMiB = argc > 1 ? std::atol(argv[1]) : 60;
  const long runtimeMiB = argc > 2 ? std::atol(argv[2]) : 30;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  const std::string makeZip = ktest::SourceFile("bench/make_zip.py");
  if (makeZip.empty()) {
    std::fprintf(stderr, "bench/make_zip.py not found above this program\n");
    return 1;
  }
  const std::string dir = workDir("apply");
  if (dir.empty()) return 1;
  ktest::HttpTestServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "the loopback server did not start\n");
    return 1;
  }

  // Each tree: one large executable (40%) and resource files of up to 40 KiB (about
  // 25 KiB on average) making up the rest.
  auto tree = [](const std::string& exe, long mib, const std::string& res) {
    const long exeMiB = std::max(1L, mib * 2 / 5);
    const long files = (mib - exeMiB) * 1024 / 25;
    return exe + "=" + std::to_string(exeMiB) + "M " + res + "/=" + std::to_string(files) + "x40K";
  };
  std::vector<Archive> archives = {
      {"shell", "s", "2.0", "launcher.exe=2M update.exe=3M"},
      {"app", "", "1.0.0", tree("korvex.exe", appMiB, "resources")},
      {"runtime", "ff", "6.0", tree("ffmpeg.exe", runtimeMiB, "lib")},
  };
  std::printf("building the archives (app %ld MiB, runtime %ld MiB, shell 5 MiB)...\n", appMiB, runtimeMiB);
  std::fflush(stdout);
  std::string environment;
  for (Archive& a : archives) {
    const std::string zip = dir + "/" + a.kind + ".zip";
    if (!run("python3 '" + makeZip + "' '" + zip + "' " + a.spec)) return 1;
    // Hashed in pieces and stored by curl, so this process stays small until the apply.
    auto digest = fileDigest(zip, a.bytes);
    if (!digest) return 1;
    const std::string path = "/blob/" + std::string(a.kind) + ".zip";
    if (!run("curl -s -f -o /dev/null -T '" + zip + "' '" + server.Url(path) + "'")) return 1;
    (void)platform::Remove(zip);
    a.component.Kind = a.kind;
    a.component.Id = a.id;
    a.component.Version = a.version;
    a.component.Url = server.Url(path);
    a.component.Sha256 = *digest;
    a.component.Size = static_cast<std::int64_t>(a.bytes);
    std::string upper = a.kind;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    environment += upper + "_URL='" + a.component.Url + "' " + upper + "_SHA=" + a.component.Sha256 + " ";
  }
  const std::string script = dir + "/reference.sh";
  if (!platform::WriteFile(script, kReferenceScript)) return 1;

  desktop::Release release;
  release.Latest = "1.0.0";
  release.ManifestVersion = 1;
  for (const Archive& a : archives) release.Components.push_back(a.component);
  const long rssBefore = peakRssKiB();

  std::vector<double> refTimes, refSyncTimes, ourTimes;
  auto timedScript = [&](const std::string& install, bool sync) {
    return timed(environment + "bash '" + script + "' '" + install + "'" + (sync ? " && sync" : ""));
  };
  auto reference = [&](int round) {
    const std::string install = dir + "/ref-" + std::to_string(round);
    const double t = timedScript(install, false);
    (void)platform::RemoveAll(install);
    const double ts = timedScript(install, true);
    (void)platform::RemoveAll(install);
    refTimes.push_back(t);
    refSyncTimes.push_back(ts);
    return t >= 0 && ts >= 0;
  };
  auto ours = [&](int round, bool compare) {
    const std::string install = dir + "/ours-" + std::to_string(round);
    if (!run("sync")) return false;
    const auto t0 = Clock::now();
    er::Error err = desktop::ApplyRelease(base::Background(), install, release, {});
    ourTimes.push_back(secondsSince(t0));
    if (err) {
      std::fprintf(stderr, "ApplyRelease failed: %s\n", err.Text().c_str());
      return false;
    }
    if (compare) {
      // Once: both sides leave the same programs and trees (the state files differ).
      const std::string ref = dir + "/check";
      if (timedScript(ref, false) < 0 || !run("diff -r -q -x state.json '" + ref + "' '" + install + "'")) return false;
      (void)platform::RemoveAll(ref);
    }
    (void)platform::RemoveAll(install);
    return true;
  };
  const bool ok = alternate(rounds, reference, ours);
  (void)platform::RemoveAll(dir);
  if (!ok) return 1;

  const double ref = median(refTimes), refSync = median(refSyncTimes), our = median(ourTimes);
  std::printf(
      "release                  shell %.1f MB, app %.1f MB, runtime %.1f MB of zip from a loopback server,\n"
      "                         %d rounds (medians)\n",
      static_cast<double>(archives[0].bytes) / 1e6, static_cast<double>(archives[1].bytes) / 1e6,
      static_cast<double>(archives[2].bytes) / 1e6, rounds);
  std::printf("curl+sha256sum+unzip+mv  %.3f s\n", ref);
  std::printf("  the same && sync       %.3f s\n", refSync);
  std::printf("ApplyRelease             %.3f s\n", our);
  std::printf("time ratio               %.2fx  (target <= 1.00x; %.2fx against the script && sync)\n", our / ref,
              our / refSync);
  std::printf("peak resident memory     %.1f MiB  (%.1f MiB before the first apply)\n",
              static_cast<double>(peakRssKiB()) / 1024, static_cast<double>(rssBefore) / 1024);
  return 0;
}
