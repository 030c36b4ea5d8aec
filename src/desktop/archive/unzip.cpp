#include "desktop/archive/unzip_internal.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/path.h"
#include "desktop/fault_point_internal.h"
#include "platform/fs.h"

namespace desktop {
namespace {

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

er::Error flushAndClose(platform::File& f) {
  if (er::Error e = er::Lift(f.Flush())) return e;
  (void)f.Close();
  return {};
}

// Flushes and closes the files of one extraction on a few threads. One flush at a time
// costs a journal commit per file (milliseconds each on ext4 and NTFS, most of the time
// of a tree of small files); flushes in flight together share commits. Without threads
// every file is flushed as it is added. Where the whole file system is synced at the end
// instead (flushEach false), files are only closed.
class Flusher {
 public:
  explicit Flusher(bool flushEach) : flushEach_(flushEach) {
    for (int i = 0; flushEach && i < kThreads; ++i) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  ~Flusher() { (void)Finish(); }

  // Takes f; waits while too many files are waiting, so few handles are open at once.
  void Add(platform::File f) {
    if (threads_.empty()) {
      er::Error err = flushEach_ ? flushAndClose(f) : er::Lift(f.Close());
      std::lock_guard lk(mu_);
      if (err && !err_) err_ = std::move(err);
      return;
    }
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return queue_.size() < kMaxWaiting; });
    queue_.push_back(std::move(f));
    work_.notify_one();
  }

  // The first flush error so far.
  er::Error Error() {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Waits until every file added is flushed and closed; the first flush error.
  er::Error Finish() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    return Error();
  }

 private:
  static constexpr int kThreads = 8;
  static constexpr std::size_t kMaxWaiting = 32;

  void loop() {
    for (;;) {
      std::unique_lock lk(mu_);
      work_.wait(lk, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      platform::File f = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      lk.unlock();
      er::Error err = flushAndClose(f);
      lk.lock();
      if (err && !err_) err_ = std::move(err);
    }
  }

  const bool flushEach_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<platform::File> queue_;
  bool closing_ = false;
  er::Error err_;
  std::vector<std::thread> threads_;
};

}  // namespace

er::Error extractZipFile(zip::ZipReader& reader, const zip::ZipEntry& entry, const std::string& destAbs) {
  auto out = writeEntry(reader, entry, destAbs);
  if (!out) return out.error();
  // The staging directory is renamed into place as a whole; its files must be on disk
  // by then, or a crash could publish empty ones.
  if (*out) return flushAndClose(**out);
  return {};
}

er::Error unzipSafe(const std::string& zipPath, const std::string& dest) {
  auto reader = zip::ZipReader::Open(zipPath);
  if (!reader) return reader.error();
  if (er::Error e = er::Lift(platform::MkdirAll(dest))) return e;
  faultPoint("staging created");
  auto destAbs = er::Lift(platform::AbsolutePath(dest));
  if (!destAbs) return destAbs.error();
  // Every file is on disk when this returns, as with extractZipFile: with one sync of the
  // file system at the end where there is one, else with flushes that overlap each other
  // and the unpacking of the next entries.
  const bool syncAtEnd = platform::kCanSyncFileSystem;
  Flusher flusher(!syncAtEnd);
  for (const zip::ZipEntry& entry : reader->Entries()) {
    auto out = writeEntry(*reader, entry, *destAbs);
    if (!out) {
      // A flush that failed belongs to an earlier entry: that error came first.
      if (er::Error err = flusher.Finish()) return err;
      return out.error();
    }
    if (*out) flusher.Add(std::move(**out));
    faultPoint("entry extracted");
    if (er::Error failed = flusher.Error()) return flusher.Finish();  // the extraction has failed already
  }
  if (er::Error err = flusher.Finish()) return err;
  if (syncAtEnd) {
    if (er::Error e = er::Lift(platform::SyncFileSystem(*destAbs))) return e;
  }
  faultPoint("staging flushed");
  return {};
}

}  // namespace desktop
