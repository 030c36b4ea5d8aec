// libFuzzer target for the setup-name grammar: any bytes as a file or directory name.
// Build and run (see fuzz/CMakeLists.txt):
//   cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
//   cmake --build build/fuzz --target setup_name_fuzz
//   mkdir -p build/fuzz/corpus-setup-name
//   build/fuzz/setup_name_fuzz -max_total_time=120 build/fuzz/corpus-setup-name fuzz/corpus/setup_name
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/install/setup_name_internal.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  using namespace desktop;

  // Whatever comes out is valid and normalised, and names itself again.
  const SetupName got = ParseSetupFilename(in);
  check(got.Slug.empty() || (validSetupSlug(got.Slug) && normalizeSetupSlug(got.Slug) == got.Slug));
  check(got.ReferrerId.empty() ||
        (validSetupReferrer(got.ReferrerId) && normalizeSetupReferrer(got.ReferrerId) == got.ReferrerId));
  if (!got.Slug.empty() || !got.ReferrerId.empty()) {
    std::string name(kSetupPrefix);
    if (!got.Slug.empty()) name += "-" + got.Slug;
    if (!got.ReferrerId.empty()) name += "_" + got.ReferrerId;
    const SetupName again = ParseSetupFilename(name + " (2).exe");
    check(again.Slug == got.Slug && again.ReferrerId == got.ReferrerId);
  }

  // Stripping a copy number only ever cuts at the last " (".
  const std::string stripped = stripBrowserCopySuffix(in);
  check(std::string_view(in).starts_with(stripped));
  if (stripped.size() != in.size()) {
    check(stripped.size() == in.rfind(" (") && stripped.size() > 0 && in.back() == ')');
  }

  const std::string slug = normalizeSetupSlug(in);
  check(normalizeSetupSlug(slug) == slug);
  const std::string ref = normalizeSetupReferrer(in);
  check(ref.empty() || ref.size() == 36);
  return 0;
}
