/*
 * Rebuilds a release's files in a staging directory from a delta package and an installed version.
 * openPackage matches the listing against the package's entries before ApplyDelta creates
 * anything; then, in listing order, fill picks a file's source, Output hashes what it writes, and
 * the still open file goes to DurableFiles. The order matters for korvex-delta-2, whose files read
 * on in the streams of Shared where the previous file stopped. Leftover bytes and stray files only
 * show at the end, so Shared::Finish and checkTree run after the last file and before
 * DurableFiles::Finish.
 */
#include "desktop/delta/delta_internal.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/path.h"
#include "base/unicode.h"
#include "desktop/archive/durable_files_internal.h"
#include "desktop/archive/unzip_internal.h"
#include "desktop/archive/zip_reader_internal.h"
#include "desktop/fault_point_internal.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace desktop {
namespace {

using delta::FileRecord;
using delta::Listing;
using delta::Op;

// Files are written in chunks as large as the patch applier's, so that copying costs few calls too.
constexpr std::size_t kChunk = delta::kPatchChunk;

// Lets the patch code read a zip entry as a plain delta::Stream. It owns the reader, so the stream
// stays usable for as long as the object that holds it.
class EntryStream final : public delta::Stream {
 public:
  explicit EntryStream(zip::EntryReader r) : r_(std::move(r)) {}
  er::Result<std::size_t> Read(char* buf, std::size_t size) override { return r_.Read(buf, size); }

 private:
  zip::EntryReader r_;
};

// The package: its listing, and its entries by name.
struct Package {
  zip::ZipReader reader;
  Listing listing;
  std::map<std::string, const zip::ZipEntry*, std::less<>> entries;

  // The name must be in entries, since at() throws otherwise. openPackage guarantees that for the
  // names fill and Shared::Open ask for, by looking up the same names built by the same functions.
  er::Result<EntryStream> Open(const std::string& name) {
    auto r = reader.OpenEntry(*entries.at(name));
    if (!r) return std::unexpected(r.error());
    return EntryStream(std::move(*r));
  }
};

// Opens the package and reads its listing; refuses entries the listing does not use, and missing ones.
er::Result<std::unique_ptr<Package>> openPackage(const std::string& path, const DeltaExpectation& want) {
  auto reader = zip::ZipReader::Open(path);
  if (!reader) return std::unexpected(er::Errorf("delta: %w", reader.error()));
  auto p = std::make_unique<Package>(Package{std::move(*reader), {}, {}});
  // The map points at entries of p->reader, not of the local reader, which has been moved from by
  // now. The Package sits on the heap and is handed on by pointer, so it does not move afterwards.
  for (const zip::ZipEntry& e : p->reader.Entries()) {
    // A zip may name two entries alike. With both accepted, a lookup by name would pick one
    // silently, so emplace failing to insert is an error.
    if (!p->entries.emplace(e.name, &e).second) {
      return std::unexpected(er::Errorf("delta: the package holds %q twice", e.name));
    }
  }
  const auto it = p->entries.find(delta::kListingName);
  if (it == p->entries.end()) return std::unexpected(er::Errorf("delta: the package has no %s", delta::kListingName));
  // Checked on the declared size, before Extract starts collecting the text in memory.
  if (it->second->uncompressed_size > delta::kMaxListingBytes) {
    return std::unexpected(er::Errorf("delta: %s is larger than 16 MiB", delta::kListingName));
  }
  std::string text;
  if (er::Error e = p->reader.Extract(*it->second, [&](std::string_view chunk) {
        text += chunk;
        return er::Error();
      })) {
    return std::unexpected(er::Errorf("delta: %w", e));
  }
  auto listing = delta::ParseListing(text);
  if (!listing) return std::unexpected(listing.error());
  p->listing = std::move(*listing);
  const Listing& l = p->listing;

  if (l.from != want.from) {
    return std::unexpected(er::Errorf("delta: the package starts from version %q, not from %q", l.from, want.from));
  }
  // ParseListing accepts lower-case digests only, so trimming and lowering the expected one is
  // enough for a plain comparison.
  const std::string sha = base::ToLowerAscii(base::TrimSpace(want.sha256));
  if (l.sha256 != sha) {
    return std::unexpected(er::Errorf("delta: the package stands for the archive %s, not %s", l.sha256, sha));
  }

  // Collects the names the listing accounts for. The loop at the end refuses whatever else the
  // package holds, so the listing and the entries must match in both directions.
  std::set<std::string, std::less<>> used = {std::string(delta::kListingName)};
  if (l.format == 2) {
    // The new files share one entry, the patched files five.
    std::uint64_t newBytes = 0;
    bool anyNew = false, anyPatched = false;
    for (const FileRecord& f : l.files) {
      anyNew = anyNew || f.op == Op::New;
      anyPatched = anyPatched || f.op == Op::Patched;
      if (f.op == Op::New) newBytes += f.size;
    }
    std::vector<std::string> names;
    if (anyNew) names.emplace_back(delta::kNewEntry);
    if (anyPatched) {
      for (std::string_view s : delta::kCompactStreams) names.push_back(delta::CompactEntryName(s));
    }
    for (std::string& name : names) {
      const auto e = p->entries.find(name);
      if (e == p->entries.end()) return std::unexpected(er::Errorf("delta: the package lacks %q", name));
      // The shared entry must be as long as all new files together: files of 5 and 3 bytes need an
      // entry of 8. The patch streams have no listed size to compare with; reading them shows
      // whether they fit.
      if (name == delta::kNewEntry && e->second->uncompressed_size != newBytes) {
        return std::unexpected(er::Errorf("delta: %q holds %d bytes for new files of %d bytes", name,
                                          e->second->uncompressed_size, newBytes));
      }
      used.insert(std::move(name));
    }
  }
  // The loop condition skips this for korvex-delta-2. Names carry the file's index in the listing:
  // a new file at index 0 needs "new/0", a patched one at index 3 needs "patch/3/control",
  // "patch/3/diff" and "patch/3/extra". Unchanged files need no entry.
  for (std::size_t i = 0; i < l.files.size() && l.format == 1; ++i) {
    const FileRecord& f = l.files[i];
    std::vector<std::string> names;
    if (f.op == Op::New) names.push_back(delta::NewEntryName(i));
    if (f.op == Op::Patched) {
      for (const char* s : {"control", "diff", "extra"}) names.push_back(delta::PatchEntryName(i, s));
    }
    for (std::string& name : names) {
      const auto e = p->entries.find(name);
      if (e == p->entries.end()) return std::unexpected(er::Errorf("delta: the package lacks %q for %q", name, f.path));
      if (f.op == Op::New && e->second->uncompressed_size != f.size) {
        return std::unexpected(er::Errorf("delta: %q holds %d bytes for %q of %d bytes", name,
                                          e->second->uncompressed_size, f.path, f.size));
      }
      used.insert(std::move(name));
    }
  }
  for (const auto& [name, entry] : p->entries) {
    if (!used.contains(name))
      return std::unexpected(er::Errorf("delta: the package holds %q, which its listing does not use", name));
  }
  return p;
}

// Where path (canonical, see ParseListing) lies under the absolute directory root.
er::Result<std::string> placeUnder(const std::string& root, const std::string& path) {
  // entryTarget can succeed and still give no target, so the result is checked twice: once for an
  // error, once for an empty optional.
  auto target = entryTarget(root, path);
  if (!target) return std::unexpected(target.error());
  if (!*target) return std::unexpected(er::Errorf("delta: %q has no place in a directory", path));
  return std::move(**target);
}

// The SHA-256 of a whole file, read in order.
er::Result<std::string> hashFile(platform::File& f) {
  platform::Sha256 h;
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = er::Lift(f.Read(buf.data(), buf.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (er::Error e = er::Lift(h.Update(std::string_view(buf.data(), *n)))) return std::unexpected(e);
  }
  return er::Lift(h.FinalHex());
}

// A base file, open, once its size is checked (and, for a patch, its SHA-256).
er::Result<platform::File> openBase(const std::string& baseAbs, const std::string& path, std::uint64_t size,
                                    const std::string* sha256) {
  auto at = placeUnder(baseAbs, path);
  if (!at) return std::unexpected(at.error());
  auto f = er::Lift(platform::File::Open(*at, platform::File::Mode::Read));
  if (!f) return std::unexpected(er::Errorf("delta: base file %q: %w", path, f.error()));
  auto got = er::Lift(f->Size());
  if (!got) return std::unexpected(got.error());
  if (*got != size) {
    return std::unexpected(er::Errorf("delta: base file %q was modified: %d bytes, expected %d", path, *got, size));
  }
  // Null means an unchanged file, which gets only the size check here; Output::Check compares its
  // digest after the copy, which saves reading the file twice. A patch needs the digest first,
  // because its result depends on base bytes at the offsets it names.
  if (sha256 == nullptr) return f;
  auto hex = hashFile(*f);
  if (!hex) return std::unexpected(hex.error());
  if (*hex != *sha256) {
    return std::unexpected(
        er::Errorf("delta: base file %q was modified: SHA-256 %s, expected %s", path, *hex, *sha256));
  }
  // Returned open, so the caller reads through the same handle that was checked. After hashing,
  // the read position is at the end, which does not matter to a patch: BaseSource gives an offset
  // with each read.
  return f;
}

// An open base file as the patch applier reads it: at the offsets the patch names.
class BaseSource final : public zip::ByteSource {
 public:
  // Keeps a reference, so the file must outlive the source. size is the listed size, which
  // openBase has already compared with the real one.
  BaseSource(platform::File& f, std::uint64_t size) : file_(f), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  er::Result<std::size_t> ReadAt(char* buf, std::size_t size, std::uint64_t offset) override {
    return er::Lift(file_.ReadAt(buf, size, offset));
  }

 private:
  platform::File& file_;
  std::uint64_t size_;
};

// The bytes of one result file as they are written: counted, hashed, and marked for the crash tests.
class Output {
 public:
  explicit Output(platform::File f) : file_(std::move(f)) {}

  // size_ and hash_ cover just what was written successfully, so Check judges the bytes handed to
  // the file and not those the source promised.
  er::Error Write(std::string_view chunk) {
    if (er::Error e = er::Lift(file_.Write(chunk))) return e;
    if (er::Error e = er::Lift(hash_.Update(chunk))) return e;
    size_ += chunk.size();
    faultPoint("delta chunk written", static_cast<std::int64_t>(chunk.size()));
    return {};
  }

  // The file, once its size and digest are the listed ones. A copied base file that differs was
  // modified after its size was checked.
  er::Result<platform::File> Check(const FileRecord& f) {
    // FinalHex ends the hash and a match moves the file out, so Check is the last call on an
    // Output.
    auto hex = er::Lift(hash_.FinalHex());
    if (!hex) return std::unexpected(hex.error());
    if (size_ == f.size && *hex == f.sha256) return std::move(file_);
    if (f.op == Op::Unchanged) {
      return std::unexpected(
          er::Errorf("delta: base file %q was modified: SHA-256 %s, expected %s", f.base, *hex, f.sha256));
    }
    return std::unexpected(er::Errorf("delta: %q came out as %d bytes with SHA-256 %s, not %d bytes with %s", f.path,
                                      size_, *hex, f.size, f.sha256));
  }

 private:
  platform::File file_;
  platform::Sha256 hash_;
  std::uint64_t size_ = 0;
};

// Passes everything read(buf, size) yields to out.
template <class Read>
er::Error pump(const Read& read, Output& out) {
  // A read of 0 bytes is the only normal end. A source that can run dry too soon must therefore
  // report that as an error itself, as the one for shared new files in fill does.
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    if (er::Error e = out.Write(std::string_view(buf.data(), *n))) return e;
  }
}

// korvex-delta-2's entries, which the files read one after the other.
struct Shared {
  std::optional<EntryStream> fresh;  // the new files' bytes
  std::optional<EntryStream> streams[5];
  // Built over references to the elements of streams, so a Shared must stay where it is once Open
  // has run. Being declared last, the patcher is destroyed before the streams it reads.
  std::unique_ptr<delta::CompactPatcher> patcher;

  er::Error Open(Package& p) {
    // Opens an entry only if some file needs it, and once: the first new file opens fresh, the
    // first patched file opens the five streams. These are the conditions under which openPackage
    // required the entries.
    for (const FileRecord& f : p.listing.files) {
      if (f.op == Op::New && !fresh) {
        auto s = p.Open(std::string(delta::kNewEntry));
        if (!s) return s.error();
        fresh.emplace(std::move(*s));
      }
      if (f.op == Op::Patched && !patcher) {
        for (std::size_t i = 0; i < 5; ++i) {
          auto s = p.Open(delta::CompactEntryName(delta::kCompactStreams[i]));
          if (!s) return s.error();
          streams[i].emplace(std::move(*s));
        }
        patcher = std::make_unique<delta::CompactPatcher>(
            delta::CompactStreams{*streams[0], *streams[1], *streams[2], *streams[3], *streams[4]});
      }
    }
    return {};
  }

  // Every entry read to its end (which also runs the zip reader's checks of it).
  er::Error Finish() {
    // Asking for one byte more than the files took tells the end from leftover data: 0 means the
    // entry is used up. For korvex-delta-1 Open is not called, both members are empty and this
    // succeeds without reading.
    if (fresh) {
      char c;
      auto n = fresh->Read(&c, 1);
      if (!n) return n.error();
      if (*n != 0) return er::Errorf("%q holds more than the new files", delta::kNewEntry);
    }
    return patcher ? patcher->Finish() : er::Error();
  }
};

// Writes one result file's bytes into out.
er::Error fill(Package& p, Shared& shared, std::size_t index, const std::string& baseAbs, Output& out) {
  const FileRecord& f = p.listing.files[index];
  if (f.op == Op::New && p.listing.format == 2) {
    // Cuts this file's share out of the common entry. With new files of 5 and 3 bytes, the first
    // call stops when left reaches 0 and the second continues at byte 5. Without the limit, the
    // first file would swallow both.
    std::uint64_t left = f.size;
    auto read = [&](char* buf, std::size_t size) -> er::Result<std::size_t> {
      if (left == 0) return 0;
      auto n = shared.fresh->Read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
      // An entry that ends while left is above 0 must be an error here, since pump would take the
      // 0 for the file's regular end.
      if (n && *n == 0) return std::unexpected(er::Errorf("%q ends early", delta::kNewEntry));
      if (n) left -= *n;
      return n;
    };
    if (er::Error e = pump(read, out)) return er::Errorf("delta: %w", e);
    return {};
  }
  if (f.op == Op::New) {
    auto data = p.Open(delta::NewEntryName(index));
    if (!data) return er::Errorf("delta: %w", data.error());
    if (er::Error e = pump([&](char* buf, std::size_t size) { return data->Read(buf, size); }, out)) {
      return er::Errorf("delta: %w", e);
    }
    return {};
  }
  // An unchanged file is hashed as it is copied: the result's check is the base file's.
  const bool patched = f.op == Op::Patched;
  // An unchanged file has no size of its own for the base, and baseSize stays 0 in its record, so
  // the result's size stands in for it.
  auto base = openBase(baseAbs, f.base, patched ? f.baseSize : f.size, patched ? &f.baseSha256 : nullptr);
  if (!base) return base.error();
  if (!patched) return pump([&](char* buf, std::size_t size) { return er::Lift(base->Read(buf, size)); }, out);
  if (p.listing.format == 2) {
    BaseSource source(*base, f.baseSize);
    // The patcher goes on from where the previous patched file ended in the shared streams, so
    // calling this out of listing order would apply another file's records.
    if (er::Error e = shared.patcher->Apply(source, f.size, [&](std::string_view chunk) { return out.Write(chunk); })) {
      return er::Errorf("delta: %q: %w", f.path, e);
    }
    return {};
  }
  auto control = p.Open(delta::PatchEntryName(index, "control"));
  auto diff = p.Open(delta::PatchEntryName(index, "diff"));
  auto extra = p.Open(delta::PatchEntryName(index, "extra"));
  if (!control || !diff || !extra) {
    return er::Errorf("delta: %w", !control ? control.error() : !diff ? diff.error() : extra.error());
  }
  BaseSource source(*base, f.baseSize);
  if (er::Error e = delta::ApplyPatch(source, {*control, *diff, *extra}, f.size,
                                      [&](std::string_view chunk) { return out.Write(chunk); })) {
    return er::Errorf("delta: %q: %w", f.path, e);
  }
  return {};
}

// Writes one result file at target; it comes back still open, its size and digest checked.
er::Result<platform::File> writeFile(Package& p, Shared& shared, std::size_t index, const std::string& target,
                                     const std::string& baseAbs) {
  const FileRecord& f = p.listing.files[index];
  auto file = er::Lift(platform::File::Open(target, platform::File::Mode::CreateTruncate, f.mode));
  if (!file) return std::unexpected(file.error());
  Output out(std::move(*file));
  // On an error the partly written file stays in staging; removing it is left to the caller of
  // ApplyDelta.
  if (er::Error e = fill(p, shared, index, baseAbs, out)) return std::unexpected(e);
  return out.Check(f);
}

// Every file and directory under root, as '/'-separated paths, with whether each is a directory.
er::Error walk(const std::string& root, const std::string& prefix, std::map<std::string, bool>& out) {
  auto list = er::Lift(platform::ListDir(prefix.empty() ? root : base::path::Join({root, prefix})));
  if (!list) return list.error();
  for (const platform::DirEntry& e : *list) {
    // Joined with '/' on every platform, so that the keys compare directly with the listing's
    // paths. A directory "bin" holding "a.txt" gives "bin" as true and "bin/a.txt" as false.
    const std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    out[rel] = e.is_dir;
    if (e.is_dir) {
      if (er::Error err = walk(root, rel, out)) return err;
    }
  }
  return {};
}

// staging holds exactly the listed files, their directories and the listed empty directories.
er::Error checkTree(const Listing& l, const std::string& stagingAbs) {
  std::map<std::string, bool> want, got;
  for (const FileRecord& f : l.files) {
    want[f.path] = false;
    // Adds the directories a path implies: "a/b/c.txt" brings in "a" and "a/b". Without them, the
    // walk would report the files' own parents as unlisted.
    for (std::size_t at = f.path.find('/'); at != std::string::npos; at = f.path.find('/', at + 1)) {
      want[f.path.substr(0, at)] = true;
    }
  }
  for (const std::string& d : l.dirs) {
    want[d] = true;
    for (std::size_t at = d.find('/'); at != std::string::npos; at = d.find('/', at + 1)) want[d.substr(0, at)] = true;
  }
  if (er::Error e = walk(stagingAbs, "", got)) return e;
  // First nothing extra and nothing of the wrong kind, then nothing missing. Leftovers in a
  // staging directory that was not cleared are caught here.
  for (const auto& [path, dir] : got) {
    const auto w = want.find(path);
    if (w == want.end())
      return er::Errorf("delta: the staging directory holds %q, which the listing does not name", path);
    if (w->second != dir)
      return er::Errorf("delta: %q in the staging directory is not a %s", path, dir ? "file" : "directory");
  }
  for (const auto& [path, dir] : want) {
    if (!got.contains(path)) return er::Errorf("delta: %q is missing from the staging directory", path);
  }
  return {};
}

}  // namespace

er::Error ApplyDelta(const std::string& packagePath, const std::string& baseDir, const std::string& staging,
                     const DeltaExpectation& want) {
  auto package = openPackage(packagePath, want);
  if (!package) return package.error();
  Package& p = **package;
  auto baseAbs = er::Lift(platform::AbsolutePath(baseDir));
  if (!baseAbs) return baseAbs.error();
  // Refused before a byte is written, as unpacking refuses an archive that cannot fit.
  std::uint64_t need = 0;
  // The sum stops at UINT64_MAX instead of wrapping to a small number that would seem to fit: with
  // need 10 below the maximum, a file of 20 bytes sets it to the maximum.
  for (const delta::FileRecord& f : p.listing.files) need = f.size > UINT64_MAX - need ? UINT64_MAX : need + f.size;
  // Asks about the parent directory, because staging itself may not exist yet.
  if (er::Error e = checkRoom(need, base::path::Dir(staging), "delta: the package makes files of")) return e;
  if (er::Error e = er::Lift(platform::MkdirAll(staging))) return e;
  faultPoint("delta staging created");
  auto stagingAbs = er::Lift(platform::AbsolutePath(staging));
  if (!stagingAbs) return stagingAbs.error();

  // Only the empty directories need this step; those with files in them are made along with the
  // files.
  for (const std::string& d : p.listing.dirs) {
    auto at = placeUnder(*stagingAbs, d);
    if (!at) return at.error();
    if (er::Error e = er::Lift(platform::MkdirAll(*at))) return e;
  }
  // Durable as unzipSafe makes them: see DurableFiles.
  Shared shared;
  if (p.listing.format == 2) {
    if (er::Error e = shared.Open(p)) return er::Errorf("delta: %w", e);
  }
  DurableFiles files(*stagingAbs);
  for (std::size_t i = 0; i < p.listing.files.size(); ++i) {
    auto at = placeUnder(*stagingAbs, p.listing.files[i].path);
    if (!at) return at.error();
    if (er::Error e = er::Lift(platform::MkdirAll(base::path::Dir(*at)))) return e;
    auto written = writeFile(p, shared, i, *at, *baseAbs);
    if (!written) {
      // Wait's error takes precedence over the one from writeFile, which is returned only if the
      // files added before were fine.
      if (er::Error e = files.Wait()) return e;  // an earlier file's failure came first
      return written.error();
    }
    files.Add(std::move(*written));
    faultPoint("delta file written");
    // Looks after each file, so a failure among the files already added ends the loop early
    // instead of after the whole tree is written.
    if (er::Error failed = files.Error()) return files.Wait();
  }
  // Only now have all files taken their share, so anything left in the shared streams is surplus.
  // The result of Wait is dropped here and below because the package's own fault is the error to
  // report.
  if (er::Error e = shared.Finish()) {
    (void)files.Wait();
    return er::Errorf("delta: %w", e);
  }
  if (er::Error e = checkTree(p.listing, *stagingAbs)) {
    (void)files.Wait();
    return e;
  }
  if (er::Error e = files.Finish()) return e;
  faultPoint("delta staging flushed");
  return {};
}

}  // namespace desktop
