// The cost of checking a signed release: the three signatures of a shell + app + runtime
// release verified against two trusted keys (the signing key second, the dearer case),
// and the one-time import of the keys. Target: well under a millisecond per release.
//   signature_bench [ROUNDS]   (default 2000)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench_util.h"
#include "desktop/release/signature_internal.h"

namespace {

// The repository's test key (tests/support/release-key), another key, and components that
// `korvex-release make --sign-key` signed with the test key.
constexpr const char* kKeys =
    "BNbmc/apLrjoIAY5lyyxo20uNbb4kHpNwhuDd3JTDcOEVeCmyL16jubhTXTbGqv8tP/PdZYuhaa4zRqzdUWeWZQ=;"
    "BJnvWSulAxrtvZ2Bj/hSw+4AzTIFkIumnI2srnPdYX+eHkGeoJUMY99ULh/SPcxMnW13A/QdUc8WuhJg9/XSoZw=";
constexpr const char* kDigest = "2fdb665c960f6cb679ec10aa31ab386bdf4e1cf206c0953516a53084aa094192";

desktop::Component component(const char* kind, const char* id, const char* version, const char* signature) {
  return desktop::Component{.Id = id,
                            .Kind = kind,
                            .Version = version,
                            .Url = "https://files.example/a.zip",
                            .Sha256 = kDigest,
                            .Size = 24,
                            .Required = true,
                            .Signature = signature};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::vector<desktop::Component> release = {
      component("shell", "korvex-shell", "1.1.0",
                "k2J+DL6bHgM6mwNXhdh8iDmgdNx+sbIuvwADi+Ej+e+o5tP22NtKnuFguBnC4RliqbTCzCZHszP6agswcEhFZg=="),
      component("app", "korvex", "1.2.0",
                "frm2Mz7wa8TGFTUDEwyEST687oys8V5oKjlAfGISi2c9pqx4QxS6X74TeQCm59UUtwrWFnVKLNVBbjhmCDdcqA=="),
      component("runtime", "ffmpeg", "6.1",
                "mlJTC4NemY+Jo73vAv5NHVK7+xcOJF5DjolWTaWVHR4W3Ti9ioZi5nOaJ3sd7de32sc9CYDIUnPQkEvXzgtTig=="),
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
    const er::Error err = desktop::verifyReleaseSignatures(ctx, release, keys);
    checks.push_back(bench::secondsSince(t));
    if (err) {
      std::fprintf(stderr, "the release did not verify: %s\n", err.Text().c_str());
      return 1;
    }
  }
  const double check = bench::median(checks);
  std::printf(
      "verify a signed 3-component release (2 trusted keys): median %.1f us over %d rounds "
      "(target: well under 1000 us) %s\n",
      check * 1e6, rounds, check < 1e-3 ? "ok" : "OVER");
  std::printf("import the 2 trusted keys (once per run): median %.1f us\n", bench::median(loads) * 1e6);
  return check < 1e-3 ? 0 : 1;
}
