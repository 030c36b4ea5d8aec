#include "desktop/unzip.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/path.h"
#include "platform/fs.h"

namespace desktop {
namespace {

constexpr std::uint32_t kDirPerm = 0755;

er::Error zipSlip() { return er::Error::Message("zip slip"); }

// Where an entry named name lands under destAbs: nullopt for a name that cleans to
// nothing ("", "./", "a/..").
er::Result<std::optional<std::string>> entryTarget(const std::string& destAbs, std::string_view name) {
  // Archives come from Windows tools, so '\' separates on every platform and both
  // builds lay out the same tree.
  std::string cleaned = base::path::Windows::Clean(name);
  if (cleaned == ".") return std::nullopt;
  // On Windows a colon names a drive ("C:\x") or an alternate data stream ("a:b");
  // no component archive needs either.
  if (cleaned.find(':') != std::string::npos) return std::unexpected(zipSlip());
  if (!platform::kWindowsPaths) std::replace(cleaned.begin(), cleaned.end(), '\\', platform::kPathSeparator);
  // A leading separator is taken relative to destAbs by the join.
  std::string target = base::path::Join({destAbs, cleaned});
  const auto rel = base::path::Rel(destAbs, target);
  // The test is on the first two bytes, so a top-level "..config" is refused as well.
  if (!rel || rel->starts_with("..")) return std::unexpected(zipSlip());
  return std::optional<std::string>(std::move(target));
}

}  // namespace

er::Error extractZipFile(zip::ZipReader& reader, const zip::ZipEntry& entry, const std::string& destAbs) {
  auto target = entryTarget(destAbs, entry.name);
  if (!target) return target.error();
  if (!*target) return {};
  const std::string& path = **target;

  if (entry.is_dir) return er::Lift(platform::MkdirAll(path, kDirPerm));
  if (auto s = platform::MkdirAll(base::path::Dir(path), kDirPerm); !s) return er::Error(s.error());

  // Opening the entry first checks its method and data range before any file exists.
  auto in = reader.OpenEntry(entry);
  if (!in) return in.error();
  // The recorded permission bits, without set-id or sticky bits: an entry without owner
  // write permission becomes a read-only file.
  auto out = platform::File::Open(path, platform::File::Mode::CreateTruncate, entry.perm() & 0777);
  if (!out) return er::Error(out.error());

  constexpr std::size_t kChunk = 64 * 1024;
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return n.error();  // a CRC-32 or size mismatch shows up at the end
    if (*n == 0) break;
    if (auto s = out->Write(std::string_view(buf.data(), *n)); !s) return er::Error(s.error());
  }
  // The staging directory is renamed into place as a whole; its files must be on disk
  // by then, or a crash could publish empty ones.
  if (auto s = out->Flush(); !s) return er::Error(s.error());
  (void)out->Close();
  return {};
}

er::Error unzipSafe(const std::string& zipPath, const std::string& dest) {
  auto reader = zip::ZipReader::Open(zipPath);
  if (!reader) return reader.error();
  if (auto s = platform::MkdirAll(dest, kDirPerm); !s) return er::Error(s.error());
  auto destAbs = platform::AbsolutePath(dest);
  if (!destAbs) return er::Error(destAbs.error());
  for (const zip::ZipEntry& entry : reader->Entries()) {
    if (auto err = extractZipFile(*reader, entry, *destAbs)) return err;
  }
  return {};
}

}  // namespace desktop
