/*
 * Writes a JSON list of the files below a version directory, and later compares the directory with
 * that list. Recording walks the tree, hashes file by file and writes the encoded list last;
 * checking parses it and stops at the first mismatch. Both halves share the record's name, the
 * format string and the '/'-joined paths, so a change on one side needs the same change on the
 * other.
 */
#include "desktop/install/version_record_internal.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "base/unicode.h"
#include "log/context_log.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace desktop {
namespace {

// Compared exactly on reading: after a change here, records already on disk read as damaged and
// their versions are installed again.
constexpr std::string_view kFormat = "korvex-version-files-1";

struct RecordedFile {
  std::string path;  // relative, elements joined by '/'
  std::uint64_t size = 0;
  std::string sha256;
};

er::Result<RecordedFile> describe(const std::string& full, std::string rel) {
  auto f = er::Lift(platform::File::Open(full, platform::File::Mode::Read));
  if (!f) return std::unexpected(er::Errorf("version record: %q: %w", rel, f.error()));
  platform::Sha256 h;
  std::string buf(64 * 1024, '\0');
  std::uint64_t size = 0;
  for (;;) {
    auto n = er::Lift(f->Read(buf.data(), buf.size()));
    if (!n) return std::unexpected(er::Errorf("version record: %q: %w", rel, n.error()));
    if (*n == 0) break;
    // Counted from the bytes hashed, not taken from metadata, so size and hash describe the same
    // content. In full blocks, a file of 150000 bytes adds 65536, 65536 and 18928.
    size += *n;
    if (er::Error e = er::Lift(h.Update(std::string_view(buf.data(), *n)))) return std::unexpected(e);
  }
  auto hex = er::Lift(h.FinalHex());
  if (!hex) return std::unexpected(hex.error());
  // rel is given away only here, because the error returns in the loop still quote it.
  return RecordedFile{std::move(rel), size, std::move(*hex)};
}

// Every regular file below dir, depth first in byte order; links are not followed.
er::Error collect(const std::string& dir, const std::string& rel, std::vector<RecordedFile>& out) {
  auto entries = er::Lift(platform::ListDir(dir));
  if (!entries) return er::Errorf("version record: %q: %w", rel.empty() ? "." : rel, entries.error());
  for (const platform::DirEntry& e : *entries) {
    const std::string full = base::path::Join({dir, e.name});
    // rel is empty only at the top, so paths get no leading slash: "bin", then "bin/a.dll".
    std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
    // Tested before is_dir, so a link to a directory is not entered even if the entry is marked as
    // both.
    if (e.is_symlink) continue;
    if (e.is_dir) {
      if (er::Error err = collect(full, sub, out)) return err;
      continue;
    }
    auto file = describe(full, std::move(sub));
    if (!file) return file.error();
    out.push_back(std::move(*file));
  }
  return {};
}

std::string encode(const std::vector<RecordedFile>& files) {
  std::string out = "{\n  \"format\": ";
  base::json::AppendString(out, kFormat);
  out += ",\n  \"files\": [";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += i == 0 ? "\n    {\"path\": " : ",\n    {\"path\": ";
    base::json::AppendString(out, files[i].path);
    out += ", \"size\": " + std::to_string(files[i].size) + ", \"sha256\": ";
    base::json::AppendString(out, files[i].sha256);
    out += "}";
  }
  // An empty list closes on the same line, as "files": [].
  out += files.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace

er::Error recordVersionFiles(const std::string& dir) {
  const std::string recordPath = base::path::Join({dir, kVersionRecordName});
  // Letter case aside as well: on Windows that name is the same file.
  auto top = er::Lift(platform::ListDir(dir));
  if (!top) return er::Errorf("version record: %w", top.error());
  // Only the top level is searched; a file of that name further down is recorded like the others.
  for (const platform::DirEntry& e : *top) {
    if (base::EqualFold(e.name, kVersionRecordName)) {
      return er::Errorf("the component holds %q, the name of the updater's record of its files", e.name);
    }
  }
  std::vector<RecordedFile> files;
  // Finished before the record is created, so the record does not list itself and a file that
  // cannot be read leaves no record behind.
  if (er::Error e = collect(dir, "", files)) return e;
  auto f = er::Lift(platform::File::Open(recordPath, platform::File::Mode::CreateTruncate, 0644));
  if (!f) return er::Errorf("version record: %w", f.error());
  if (er::Error e = er::Lift(f->Write(encode(files)))) return er::Errorf("version record: %w", e);
  // The bytes are flushed before the directory is synced, so that the synced entry leads to a
  // complete record.
  if (er::Error e = er::Lift(f->Flush())) return er::Errorf("version record: %w", e);
  if (er::Error e = er::Lift(f->Close())) return er::Errorf("version record: %w", e);
  // The record's own entry: without it a power cut after the rename could publish the directory
  // without its record, which then reads as damaged and costs a download.
  return er::Lift(platform::SyncDir(dir));
}

std::optional<std::string> damagedVersionFile(const std::string& dir) {
  const std::string name(kVersionRecordName);
  auto bytes = platform::ReadFile(base::path::Join({dir, name}));
  if (!bytes) return name;
  auto doc = base::json::Reader::Parse(*bytes);
  if (!doc || !doc->IsObject()) return name;
  std::string format;
  std::vector<base::json::Reader> files;
  if (!doc->String("format", &format) || format != kFormat || !doc->ObjectArray("files", &files)) return name;
  for (base::json::Reader& f : files) {
    std::string path;
    // Starts out of range, so an entry that leaves size unset is refused below and not taken for
    // an empty file.
    std::int64_t size = -1;
    // A bad entry is blamed on the record, not on the file it names, hence name and not path.
    if (!f.String("path", &path) || !f.Int("size", &size) || path.empty() || size < 0) return name;
    std::string native = path;
    if (platform::kPathSeparator != '/') std::replace(native.begin(), native.end(), '/', platform::kPathSeparator);
    auto info = platform::Lstat(base::path::Join({dir, native}));
    // Lstat does not follow links, so a link in place of a recorded file counts as damage even
    // when its target has the right size. The cast keeps the value because negative sizes were
    // refused above. path is returned with '/' on every platform.
    if (!info || !info->exists || !info->is_regular || info->size != static_cast<std::uint64_t>(size)) return path;
  }
  return std::nullopt;
}

bool wholeVersionDir(const base::ContextPtr& ctx, const std::string& dir, const std::string& rel) {
  const std::optional<std::string> damaged = damagedVersionFile(dir);
  if (!damaged) return true;
  klog::WarnContextf(ctx, "desktop update %s is damaged (%s); installing it again", rel, *damaged);
  return false;
}

}  // namespace desktop
