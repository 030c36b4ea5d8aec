// libFuzzer target for the zip reader: any bytes as an archive, every entry read
// to its end. Build and run (see fuzz/CMakeLists.txt):
//   cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
//   cmake --build build/fuzz --target zip_reader_fuzz
//   mkdir -p build/fuzz/corpus-zip
//   build/fuzz/zip_reader_fuzz -max_total_time=120 build/fuzz/corpus-zip fuzz/corpus/zip
// New inputs go to the first directory; fuzz/corpus/zip holds the seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/archive/zip_reader_internal.h"

namespace {

using desktop::zip::ZipEntry;
using desktop::zip::ZipReader;

// Whatever the archive claims, reading it as a whole stays within this output.
constexpr std::uint64_t kOutputBudget = 64ull << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r =
      ZipReader::Open(desktop::zip::MemorySource(std::string(reinterpret_cast<const char*>(data), size)), "fuzz.zip");
  if (!r) {
    check(!r.error().Text().empty());
    return 0;
  }
  std::uint64_t budget = kOutputBudget;
  const er::Error over_budget = er::Error::Message("over budget");
  for (const ZipEntry& e : r->Entries()) {
    check(e.is_dir == ((e.mode & desktop::zip::kTypeMask) == desktop::zip::kTypeDir));
    check(!(e.is_dir && e.is_symlink));
    std::uint64_t got = 0;
    er::Error err;
    if (e.index % 2 == 0) {
      err = r->Extract(e, [&](std::string_view chunk) {
        check(chunk.size() > 0 && chunk.size() <= 64 * 1024);
        got += chunk.size();
        if (chunk.size() > budget) return over_budget;
        budget -= chunk.size();
        return er::Error();
      });
    } else {
      // Odd entries through the pull interface and a small, odd-sized buffer.
      auto in = r->OpenEntry(e);
      if (!in) {
        err = in.error();
      } else {
        char buf[1031];
        for (;;) {
          auto n = in->Read(buf, sizeof buf);
          if (!n) {
            err = n.error();
            break;
          }
          if (*n == 0) break;
          got += *n;
          if (*n > budget) {
            err = over_budget;
            break;
          }
          budget -= *n;
        }
      }
    }
    if (err.SameAs(over_budget)) return 0;
    // Never more than declared; all of it exactly when no error was reported.
    check(got <= e.uncompressed_size);
    check(err ? !err.Text().empty() : got == e.uncompressed_size);
  }
  return 0;
}
