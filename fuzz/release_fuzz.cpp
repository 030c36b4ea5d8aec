// libFuzzer target for the release manifest parser: any bytes as the data of a
// "DescribeClientRelease" answer. Whatever it accepts must hold up to the checks the
// installers rely on; whatever it refuses must be refused with the one coded error.
// Build and run (see fuzz/CMakeLists.txt):
//   cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
//   cmake --build build/fuzz --target release_fuzz
//   mkdir -p build/fuzz/corpus-release
//   build/fuzz/release_fuzz -dict=fuzz/release.dict -max_total_time=120 build/fuzz/corpus-release fuzz/corpus/release
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "desktop/release/release.h"
#include "desktop/release/release_internal.h"

namespace {

using desktop::Component;

void check(bool ok) {
  if (!ok) std::abort();
}

bool buildsPath(const std::string& kind) { return kind == "app" || kind == "runtime" || kind == "shell"; }

void checkAccepted(const desktop::Release& rel) {
  check(rel.ManifestVersion == 1);
  check(!base::TrimSpace(rel.Latest).empty());
  check(!rel.Components.empty());
  const std::optional<Component> app = desktop::FindAppComponent(rel.Components);
  check(app && desktop::componentKind(*app) == "app");

  bool unsupported = false;
  for (const Component& c : rel.Components) {
    const std::string kind = desktop::componentKind(c);
    check(desktop::componentKind(Component{.Kind = kind}) == kind);  // normalising is idempotent
    if (buildsPath(kind)) {
      check(desktop::isPlainPathElement(base::TrimSpace(c.Version)));
      const std::string_view id = base::TrimSpace(c.Id);
      if (kind != "app" && !id.empty()) check(desktop::isPlainPathElement(id));
    }
    unsupported = unsupported || (c.Required && !buildsPath(kind));
  }
  check(desktop::UnsupportedRequiredKind(rel.Components) == unsupported);

  // A stable sort: ranks never fall, equal ranks keep the manifest's order, and
  // every component appears exactly once.
  const std::vector<Component> sorted = desktop::SortedComponents(rel.Components);
  check(sorted.size() == rel.Components.size());
  std::vector<bool> used(rel.Components.size(), false);
  std::size_t lastIndex = 0;
  int lastRank = -1;
  for (const Component& s : sorted) {
    const int rank = desktop::applyOrder(desktop::componentKind(s));
    check(rank >= lastRank);
    // The first unused original equal to s; with equal ranks it must come later.
    std::size_t i = 0;
    while (i < rel.Components.size() && (used[i] || !(rel.Components[i] == s))) ++i;
    check(i < rel.Components.size());
    if (rank == lastRank) check(i > lastIndex);
    used[i] = true;
    lastIndex = i;
    lastRank = rank;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = desktop::ParseRelease(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) {
    check(r.error().Code() == "update.responseInvalid");
    check(r.error().GetParams().empty());
    return 0;
  }
  checkAccepted(*r);
  return 0;
}
