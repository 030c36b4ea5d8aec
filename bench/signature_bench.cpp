// The cost of checking a signed release: the statement of a shell + app + runtime release
// (its checks, its text and its one signature) verified against two trusted keys (the signing
// key second, the dearer case), and the one-time import of the keys. Target: well under a
// millisecond per release.
//   signature_bench [ROUNDS]   (default 2000)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench_util.h"
#include "desktop/release/signature_internal.h"

namespace {

// Another key, then the repository's test key (tests/support/release-key), which signed the
// release below.
constexpr const char* kKeys =
    "BNbmc/apLrjoIAY5lyyxo20uNbb4kHpNwhuDd3JTDcOEVeCmyL16jubhTXTbGqv8tP/PdZYuhaa4zRqzdUWeWZQ=;"
    "BJnvWSulAxrtvZ2Bj/hSw+4AzTIFkIumnI2srnPdYX+eHkGeoJUMY99ULh/SPcxMnW13A/QdUc8WuhJg9/XSoZw=";

desktop::Component component(const char* kind, const char* id, const char* version, const char* sha256,
                             std::int64_t size) {
  return desktop::Component{.Id = id,
                            .Kind = kind,
                            .Version = version,
                            .Url = "https://files.example/a.zip",
                            .Sha256 = sha256,
                            .Size = size,
                            .Required = true};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  // korvex-release make --platform windows-amd64 --serial 5 --never-expires, by the test key.
  const desktop::Release release{
      .Latest = "1.1.0",
      .ManifestVersion = 1,
      .Components =
          {
              component("shell", "korvex-shell", "1.1.0",
                        "8cbcfb71f0658f28c8905805c39e886904c719d1c5c9861baa3cf7b7ebb430f0", 333),
              component("app", "korvex", "1.1.0", "e9ce84d63bfcad936a025d52c235905abbdd14c81a315ad5d4908a5fba4482f0",
                        17),
              component("runtime", "ffmpeg", "6.1", "ccffee67a97b352e283b136ddd75959532fd38f28d792d025d7ac7a44e8c8613",
                        19),
          },
      .Platform = "windows-amd64",
      .Serial = 5,
      .Expires = "",
      .Signature = "fnU/kga6gpbNU+XrZT1fpaaH2IQ2O3Bx7TmYgvYxgmfa8uMy2FyeJ9drG/DNgATL/LqFHXu4mDhetpB/UmJVTA==",
  };
  const base::ContextPtr ctx = base::Background();

  std::vector<double> loads;
  for (int i = 0; i < 50; ++i) {
    const auto t = bench::Clock::now();
    const desktop::ReleaseKeys k = desktop::LoadReleaseKeys(kKeys);
    loads.push_back(bench::secondsSince(t));
    if (k.keys.size() != 2) {
      std::fprintf(stderr, "the keys did not load\n");
      return 1;
    }
  }
  const desktop::ReleaseKeys keys = desktop::LoadReleaseKeys(kKeys);
  std::vector<double> checks;
  for (int i = 0; i < rounds; ++i) {
    const auto t = bench::Clock::now();
    const er::Error err = desktop::verifyReleaseStatement(ctx, release, keys, 4, std::chrono::system_clock::now());
    checks.push_back(bench::secondsSince(t));
    if (err) {
      std::fprintf(stderr, "the release did not verify: %s\n", err.Text().c_str());
      return 1;
    }
  }
  const double check = bench::median(checks);
  std::printf(
      "check the signed statement of a 3-component release (2 trusted keys): median %.1f us over %d rounds "
      "(target: well under 1000 us) %s\n",
      check * 1e6, rounds, check < 1e-3 ? "ok" : "OVER");
  std::printf("import the 2 trusted keys (once per run): median %.1f us\n", bench::median(loads) * 1e6);
  return check < 1e-3 ? 0 : 1;
}
