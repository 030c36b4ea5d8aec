#include "desktop/archive/unzip_internal.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "desktop/archive/durable_files_internal.h"
#include "desktop/archive/entry_name_internal.h"
#include "desktop/fault_point_internal.h"
#include "platform/fs.h"

namespace desktop {
namespace {

er::Error zipSlip() { return er::Error::Message("zip slip"); }

}  // namespace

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

namespace {

// Writes one entry's bytes; a regular file comes back still open and not yet flushed,
// directories and names that clean to nothing come back as nullopt.
er::Result<std::optional<platform::File>> writeEntry(zip::ZipReader& reader, const zip::ZipEntry& entry,
                                                     const std::string& destAbs) {
  auto target = entryTarget(destAbs, entry.name);
  if (!target) return std::unexpected(target.error());
  if (!*target) return std::nullopt;
  const std::string& path = **target;

  if (entry.is_dir) {
    if (er::Error e = er::Lift(platform::MkdirAll(path))) return std::unexpected(e);
    return std::nullopt;
  }
  if (er::Error e = er::Lift(platform::MkdirAll(base::path::Dir(path)))) return std::unexpected(e);

  // Opening the entry first checks its method and data range before any file exists.
  auto in = reader.OpenEntry(entry);
  if (!in) return std::unexpected(in.error());
  // The recorded permission bits, without set-id or sticky bits: an entry without owner
  // write permission becomes a read-only file.
  auto out = er::Lift(platform::File::Open(path, platform::File::Mode::CreateTruncate, entry.perm() & 0777));
  if (!out) return std::unexpected(out.error());

  constexpr std::size_t kChunk = 64 * 1024;
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());  // a CRC-32 or size mismatch shows up at the end
    if (*n == 0) break;
    if (er::Error e = er::Lift(out->Write(std::string_view(buf.data(), *n)))) return std::unexpected(e);
    faultPoint("entry chunk written", static_cast<std::int64_t>(*n));
  }
  return std::optional<platform::File>(std::move(*out));
}

}  // namespace

er::Error extractZipFile(zip::ZipReader& reader, const zip::ZipEntry& entry, const std::string& destAbs) {
  auto out = writeEntry(reader, entry, destAbs);
  if (!out) return out.error();
  // The staging directory is renamed into place as a whole; its files must be on disk
  // by then, or a crash could publish empty ones.
  if (*out) return flushAndClose(**out);
  return {};
}

er::Error checkEntryRanges(const std::vector<zip::ZipEntry>& entries) {
  // Each entry takes at least its fixed local header and its compressed data.
  constexpr std::uint64_t kLocalHeader = 30;
  std::vector<std::pair<std::uint64_t, const zip::ZipEntry*>> starts;
  starts.reserve(entries.size());
  for (const zip::ZipEntry& e : entries) starts.emplace_back(e.local_header_offset, &e);
  std::sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) {
    return a.first < b.first || (a.first == b.first && a.second->index < b.second->index);
  });
  for (std::size_t i = 1; i < starts.size(); ++i) {
    const zip::ZipEntry& prev = *starts[i - 1].second;
    const std::uint64_t room = starts[i].first - prev.local_header_offset;
    if (room < kLocalHeader || room - kLocalHeader < prev.compressed_size) {
      return er::Errorf("zip: entries %q and %q overlap", prev.name, starts[i].second->name);
    }
  }
  return {};
}

er::Error checkEntryNames(const std::vector<zip::ZipEntry>& entries) {
  std::vector<NamedEntry> named;
  named.reserve(entries.size());
  for (const zip::ZipEntry& e : entries) named.push_back({e.name, e.is_dir});
  if (std::string why = EntryNamesProblem(named); !why.empty()) return er::Errorf("zip: %s", why);
  return {};
}

er::Error checkRoom(std::uint64_t need, const std::string& volumePath, std::string_view what) {
  // Without a figure from the system the writing finds out by itself.
  const auto free = platform::FreeSpace(volumePath);
  if (!free || need <= *free) return {};
  constexpr std::uint64_t kMB = 1024 * 1024;
  const std::uint64_t needMB = need / kMB + (need % kMB != 0 ? 1 : 0);
  return er::Errorf("%s %d MB, but its volume has %d MB free", what,
                    static_cast<std::int64_t>(std::min<std::uint64_t>(needMB, INT64_MAX)),
                    static_cast<std::int64_t>(*free / kMB));
}

er::Error checkRoomFor(const std::vector<zip::ZipEntry>& entries, const std::string& volumePath) {
  std::uint64_t need = 0;
  for (const zip::ZipEntry& e : entries) {
    need = e.uncompressed_size > UINT64_MAX - need ? UINT64_MAX : need + e.uncompressed_size;
  }
  return checkRoom(need, volumePath, "zip: the archive unpacks to");
}

er::Error unzipSafe(const std::string& zipPath, const std::string& dest) {
  auto reader = zip::ZipReader::Open(zipPath);
  if (!reader) return reader.error();
  // Refused before anything is written: archives are made for Windows, where a name Windows
  // reads as another file or a device would unpack something else than it says; no real archive
  // shares data between entries (that is how small files declare gigabytes); and one that
  // cannot fit would fill the volume.
  if (er::Error e = checkEntryNames(reader->Entries())) return e;
  if (er::Error e = checkEntryRanges(reader->Entries())) return e;
  if (er::Error e = checkRoomFor(reader->Entries(), base::path::Dir(zipPath))) return e;
  if (er::Error e = er::Lift(platform::MkdirAll(dest))) return e;
  faultPoint("staging created");
  auto destAbs = er::Lift(platform::AbsolutePath(dest));
  if (!destAbs) return destAbs.error();
  // Every file is on disk when this returns, as with extractZipFile, at less cost (see DurableFiles).
  DurableFiles files(*destAbs);
  for (const zip::ZipEntry& entry : reader->Entries()) {
    auto out = writeEntry(*reader, entry, *destAbs);
    if (!out) {
      // A flush that failed belongs to an earlier entry: that error came first.
      if (er::Error err = files.Wait()) return err;
      return out.error();
    }
    if (*out) files.Add(std::move(**out));
    faultPoint("entry extracted");
    if (er::Error failed = files.Error()) return files.Wait();  // the extraction has failed already
  }
  if (er::Error err = files.Finish()) return err;
  faultPoint("staging flushed");
  return {};
}

}  // namespace desktop
