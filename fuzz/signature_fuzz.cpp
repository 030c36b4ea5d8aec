// libFuzzer target for what signed releases read from outside: the trusted-key setting, the
// strict base64 under both, and the signed release statement of a manifest (its members, its
// text and its check). The input is a
// key setting, a line feed, and the data of a "DescribeClientRelease" answer.
// Build and run (see fuzz/CMakeLists.txt):
//   cmake --build build/fuzz --target signature_fuzz
//   build/fuzz/signature_fuzz -dict=fuzz/signature.dict -max_total_time=120 build/fuzz/corpus-signature
//   fuzz/corpus/signature
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/unicode.h"
#include "desktop/release/release.h"
#include "desktop/release/release_internal.h"
#include "desktop/release/signature_internal.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The repository's test key (tests/support/release-key): no input can carry a signature
// it verifies except one its private key made.
constexpr std::string_view kTestKey =
    "BJnvWSulAxrtvZ2Bj/hSw+4AzTIFkIumnI2srnPdYX+eHkGeoJUMY99ULh/SPcxMnW13A/QdUc8WuhJg9/XSoZw=";

// Strictness: whatever decodes encodes back to exactly the same text.
void checkBase64(std::string_view text) {
  if (auto bytes = base::DecodeBase64(text)) check(base::EncodeBase64(*bytes) == text);
}

void checkSetting(std::string_view setting) {
  checkBase64(setting);
  const auto points = desktop::ParseReleaseKeySetting(setting);
  const desktop::ReleaseKeys keys = desktop::LoadReleaseKeys(setting);
  if (!points) {
    check(keys.enforced);  // a bad entry is still an entry: refuse, never trust everything
    return;
  }
  check(keys.enforced == !points->empty());
  check(keys.keys.size() <= points->size());
  for (const std::string& p : *points) check(p.size() == 65 && p[0] == '\x04');
}

void checkRelease(std::string_view raw, const desktop::ReleaseKeys& trusted) {
  const auto release = desktop::ParseRelease(raw);
  if (!release) return;
  checkBase64(release->Signature);
  const auto sig = desktop::decodeStatementSignature(release->Signature);
  if (sig) check(sig->size() == 64 && base::EncodeBase64(*sig) == release->Signature);
  const bool malformed = desktop::statementMalformed(*release);
  if (!malformed) {
    // Without control characters every item is one line: no two statements share a text.
    const std::string text = desktop::releaseStatementText(*release);
    std::size_t lines = 0;
    for (char ch : text) lines += ch == '\n' ? 1 : 0;
    std::size_t want = 6;
    for (const desktop::Component& c : release->Components) want += 7 + 3 * c.Deltas.size();
    check(lines == want);
    check(release->Serial >= 1);
    if (!release->Expires.empty()) check(desktop::parseExpires(release->Expires).has_value());
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1798000000));
  const desktop::StatementProblem problem = desktop::checkReleaseStatement(*release, trusted, 0, now);
  check((problem == desktop::StatementProblem::Missing) == release->Signature.empty());
  if (problem == desktop::StatementProblem::Malformed) check(!sig || malformed);
  // A verified statement stops verifying as soon as a signed value changes, and holds no
  // serial below the floor it is checked against.
  if (problem == desktop::StatementProblem::None) {
    check(!malformed && release->Platform == desktop::ReleasePlatform());
    desktop::Release changed = *release;
    changed.Serial ^= 2;
    check(desktop::checkReleaseStatement(changed, trusted, 0, now) == desktop::StatementProblem::Untrusted);
    check(desktop::checkReleaseStatement(*release, trusted, release->Serial + 1, now) ==
          desktop::StatementProblem::SerialBelow);
    for (std::size_t i = 0; i < release->Components.size(); ++i) {
      if (release->Components[i].Deltas.empty()) continue;
      desktop::Release moved = *release;
      moved.Components[i].Deltas[0].Size ^= 2;
      check(desktop::checkReleaseStatement(moved, trusted, 0, now) == desktop::StatementProblem::Untrusted);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const desktop::ReleaseKeys trusted = desktop::LoadReleaseKeys(kTestKey);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  checkSetting(input.substr(0, lf));
  if (lf != std::string_view::npos) checkRelease(input.substr(lf + 1), trusted);
  return 0;
}
