// libFuzzer target for tenant.json as it is read: any bytes as the file's content
// (UTF-8, UTF-8 with a mark, UTF-16LE). Build and run (see fuzz/CMakeLists.txt):
//   cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
//   cmake --build build/fuzz --target tenant_file_fuzz
//   mkdir -p build/fuzz/corpus-tenant-file
//   build/fuzz/tenant_file_fuzz -max_total_time=120 build/fuzz/corpus-tenant-file fuzz/corpus/tenant_file
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "desktop/install/setup_name_internal.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  using namespace desktop;

  const std::string text = decodeTenantJson(raw);
  // Converted UTF-16 is always well-formed UTF-8; anything else passes through.
  std::string_view rest = raw;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  if (rest.starts_with("\xFF\xFE")) check(base::ValidUtf8(text));
  check(text.size() <= 3 * raw.size());

  auto f = parseTenantFile(raw);
  if (!f) return 0;
  check(!f->TenantHost.empty() || !f->ReferrerId.empty());
  check(f->TenantHost.empty() || validSetupSlug(f->TenantHost));
  check(f->ReferrerId.empty() || validSetupReferrer(f->ReferrerId));
  // What would be written reads back as the same record.
  const std::string bytes = EncodeTenantFile(*f);
  check(bytes.ends_with("}\n"));
  auto back = parseTenantFile(bytes);
  check(back && back->TenantHost == f->TenantHost && back->ReferrerId == f->ReferrerId);
  return 0;
}
