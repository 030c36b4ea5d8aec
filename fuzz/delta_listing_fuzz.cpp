// libFuzzer target for the delta listing (delta.json): any bytes as a listing. The properties: every
// listing accepted is of a known format (korvex-delta-1 or -2) and holds only canonical paths
// (nothing that could leave a directory, name a drive or a stream, or hide a separator), full
// digests and modes within 0777, with a base exactly for the files taken from one; every refusal
// has a text. Build and run (see fuzz/CMakeLists.txt):
//   cmake --build build/fuzz --target delta_listing_fuzz
//   build/fuzz/delta_listing_fuzz -max_total_time=60 -dict=fuzz/delta_listing.dict build/fuzz-corpus/delta_listing \
//     fuzz/corpus/delta_listing
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/delta/delta_internal.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkPath(std::string_view p) {
  check(!p.empty() && !p.starts_with("..") && !p.starts_with("/") && !p.ends_with("/"));
  check(p.find('\\') == std::string_view::npos && p.find(':') == std::string_view::npos);
  check(p.find("//") == std::string_view::npos && p.find("/../") == std::string_view::npos);
  check(p.find("/./") == std::string_view::npos && !p.ends_with("/..") && !p.ends_with("/.") && p != ".");
  for (char c : p) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

void checkSha(std::string_view s) {
  check(s.size() == 64);
  for (char c : s) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto l = desktop::delta::ParseListing(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!l) {
    check(!l.error().Text().empty());
    return 0;
  }
  check(l->format == 1 || l->format == 2);
  check(!l->from.empty());
  checkSha(l->sha256);
  for (const std::string& d : l->dirs) checkPath(d);
  for (const auto& f : l->files) {
    checkPath(f.path);
    checkSha(f.sha256);
    check(f.mode <= 0777);
    check((f.op == desktop::delta::Op::New) == f.base.empty());
    if (!f.base.empty()) checkPath(f.base);
    check((f.op == desktop::delta::Op::Patched) == !f.baseSha256.empty());
    if (!f.baseSha256.empty()) checkSha(f.baseSha256);
  }
  return 0;
}
