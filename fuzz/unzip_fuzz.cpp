// libFuzzer target for unzipSafe: any bytes as an archive, unpacked for real into a
// target directory at the bottom of a private chain of directories. The property:
// nothing is ever written outside the target, and an entry whose name climbs out of
// it, or names a drive or stream, makes the extraction fail. Build and run (see
// fuzz/CMakeLists.txt):
//   cmake --build build/fuzz --target unzip_fuzz
//   mkdir -p build/fuzz/corpus-unzip
//   build/fuzz/unzip_fuzz -max_total_time=60 -dict=fuzz/unzip.dict build/fuzz/corpus-unzip fuzz/corpus/unzip
//   fuzz/corpus/zip
//
// An input that does not start with "PK" is a list of entry names, one per line,
// packed into an archive by the test zip writer: the fuzzer then works on names
// directly. A name line starting with '@' becomes a symbolic-link entry, one starting
// with '!' a read-only file.
//
// Safety: the harness runs with the user's rights (often root in containers). An
// archive that could reach above the private chain, even if unzipSafe were broken, is
// not extracted at all (see climbBound).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/archive/unzip_internal.h"
#include "desktop/archive/zip_reader_internal.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/zip_writer.h"

namespace {

constexpr int kDepth = 24;                       // directories between the private root and the target
constexpr std::size_t kMaxEntries = 128;         // per archive
constexpr std::uint64_t kMaxBytes = 1ull << 20;  // declared uncompressed bytes per archive

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "unzip_fuzz: property violated: %s\n", what);
    std::abort();
  }
}

bool isSep(char c) { return c == '/' || c == '\\'; }

std::vector<std::string_view> elementsOf(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] != sep && !(sep == '/' && text[j] == '\\')) ++j;
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A name's elements: '/' and '\' both separate.
std::vector<std::string_view> elements(std::string_view name) { return elementsOf(name, '/'); }

// How many levels above the target the name could climb, whatever the cleaning does
// with roots and volumes: every ".." counts against the depth reached so far. Cleaning
// never adds a "..", so this bounds what any join can do.
int climbBound(std::string_view name) {
  int depth = 0, lowest = 0;
  for (std::string_view e : elements(name)) {
    if (e.empty() || e == ".") continue;
    depth += e == ".." ? -1 : 1;
    if (depth < lowest) lowest = depth;
  }
  return -lowest;
}

// An independent reading of the rule: clean with both separators; a ".." with nothing
// before it escapes unless the name is rooted; a colon that survives (or a drive
// letter) and a first element starting with ".." are refused.
bool mustRefuse(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':') return true;
  const bool rooted = !name.empty() && isSep(name[0]);
  std::vector<std::string_view> stack;
  for (std::string_view e : elements(name)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!stack.empty()) {
        stack.pop_back();
      } else if (!rooted) {
        return true;
      }
      continue;
    }
    stack.push_back(e);
  }
  for (std::string_view e : stack) {
    if (e.find(':') != std::string_view::npos) return true;
  }
  return !stack.empty() && stack.front().starts_with("..");
}

struct Sandbox {
  std::string root;                // private to this process
  std::vector<std::string> chain;  // root/l1, root/l1/l2, ...; the last is the target
  std::string archive;             // beside root, not inside it
};

Sandbox makeSandbox() {
  Sandbox s;
  const std::string base = platform::Stat("/dev/shm").has_value() ? "/dev/shm" : "/tmp";
  const std::string id = std::to_string(platform::CurrentProcessId());
  s.root = base + "/korvex-unzip-fuzz-" + id;
  s.archive = s.root + ".zip";
  (void)platform::RemoveAll(s.root);
  std::string p = s.root;
  for (int i = 1; i <= kDepth; ++i) {
    p += "/l" + std::to_string(i);
    s.chain.push_back(p);
  }
  s.chain.push_back(p + "/out");
  check(platform::MkdirAll(s.chain[kDepth - 1]).has_value(), "cannot create the sandbox");
  static std::string cleanup[2];
  cleanup[0] = s.root;
  cleanup[1] = s.archive;
  std::atexit([] {
    (void)platform::RemoveAll(cleanup[0]);
    (void)platform::Remove(cleanup[1]);
  });
  return s;
}

// Exactly one entry, the named directory, in dir.
bool onlyChild(const std::string& dir, std::string_view child) {
  auto list = platform::ListDir(dir);
  if (!list) return false;
  if (list->empty()) return child.empty();
  return list->size() == 1 && (*list)[0].name == child && (*list)[0].is_dir;
}

// The archive for an input of name lines (see the top of this file).
std::string archiveFromNames(std::string_view text) {
  std::vector<ktest::ZipItem> entries;
  for (std::string_view line : elementsOf(text, '\n')) {
    ktest::ZipItem e;
    e.method = entries.size() % 2 == 0 ? 0 : 8;
    if (line.starts_with("@")) {
      line.remove_prefix(1);
      e.external_attrs = ktest::UnixAttrs(0120777);
    } else if (line.starts_with("!")) {
      line.remove_prefix(1);
      e.external_attrs = ktest::UnixAttrs(0100444);
    }
    e.name = std::string(line);
    e.data = "data of " + e.name;
    entries.push_back(std::move(e));
    if (entries.size() == kMaxEntries) break;
  }
  return ktest::BuildZip(entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Sandbox box = makeSandbox();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string bytes = input.starts_with("PK") ? std::string(input) : archiveFromNames(input);

  // Read the directory first: archives that are too big, or that could climb past the
  // private root, are not extracted.
  auto reader = desktop::zip::ZipReader::Open(desktop::zip::MemorySource(bytes), "fuzz.zip");
  bool refuse = false;
  if (reader) {
    if (reader->Entries().size() > kMaxEntries) return 0;
    std::uint64_t total = 0;
    for (const auto& e : reader->Entries()) {
      total += e.uncompressed_size;
      if (e.uncompressed_size > kMaxBytes || total > kMaxBytes) return 0;
      if (climbBound(e.name) >= kDepth) return 0;
      refuse = refuse || mustRefuse(e.name);
    }
  }

  const std::string& target = box.chain.back();
  (void)platform::RemoveAll(target);
  check(platform::WriteFile(box.archive, bytes).has_value(), "cannot write the archive");
  const er::Error err = desktop::unzipSafe(box.archive, target);

  check(reader || err, "an archive the reader refuses was unpacked");
  check(!refuse || err, "an escaping, drive or stream name was not refused");
  check(!err || !err.Text().empty(), "an error without text");
  // Nothing but the chain itself between the private root and the target.
  (void)platform::RemoveAll(target);
  (void)platform::Remove(box.archive);
  check(onlyChild(box.root, "l1"), "something was written beside the chain");
  for (int i = 0; i < kDepth; ++i) {
    const std::string next = i + 1 < kDepth ? "l" + std::to_string(i + 2) : std::string("out");
    if (i + 1 == kDepth && !platform::Stat(target).has_value()) {
      check(onlyChild(box.chain[i], ""), "something was written beside the target");
      continue;
    }
    check(onlyChild(box.chain[i], next), "something was written beside the chain");
  }
  return 0;
}
