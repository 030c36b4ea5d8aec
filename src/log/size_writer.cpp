#include "log/size_writer_internal.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/path.h"
#include "log/time_writer_internal.h"

namespace klog {
namespace {

// "2006-01-02T15-04-05.000": the time stamp inside a backup name.
constexpr std::size_t kStampLen = 23;

std::string stamp(const platform::LocalTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  return buf;
}

// The stamp of a backup name: the layout, and a real time. A stray
// update-2099-99-99T99-99-99.999.log would otherwise rank as the newest backup and push a
// real one out.
bool isStamp(std::string_view s) {
  static constexpr std::string_view kLayout = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kLayout.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kLayout[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kLayout[i]) return false;
  }
  if (!parseDateKey(s.substr(0, 10))) return false;
  auto two = [&](std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  return two(11) < 24 && two(14) < 60 && two(17) < 60;
}

// Splits the file name into the part before its extension and the extension.
std::pair<std::string, std::string> prefixAndExt(const std::string& path) {
  const std::string name = base::path::Base(path);
  const std::string ext = base::path::Ext(name);
  return {name.substr(0, name.size() - ext.size()) + "-", ext};
}

}  // namespace

SizeRotatingWriter::SizeRotatingWriter(std::string path, std::uint64_t maxBytes, int maxBackups, Clock clock)
    : path_(std::move(path)), maxBytes_(maxBytes), maxBackups_(maxBackups), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

SizeRotatingWriter::~SizeRotatingWriter() {
  {
    std::lock_guard lk(cleanMu_);
    stop_ = true;
  }
  cleanCv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

std::string SizeRotatingWriter::backupName(const std::string& path, const platform::LocalTime& t) {
  const auto [prefix, ext] = prefixAndExt(path);
  return base::path::Join({base::path::Dir(path), prefix + stamp(t) + ext});
}

er::Error SizeRotatingWriter::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  if (p.size() > maxBytes_) {
    return er::Errorf("write length %d exceeds maximum file size %d", p.size(), maxBytes_);
  }
  if (!file_.IsOpen()) {
    if (auto e = openExistingOrNew(p.size())) return e;
  } else if (size_ + p.size() > maxBytes_) {
    if (auto e = roll()) return e;
  }
  if (er::Error e = er::Lift(file_.Write(p))) return e;
  size_ += p.size();
  return {};
}

er::Error SizeRotatingWriter::Close() {
  std::lock_guard lk(mu_);
  if (!file_.IsOpen()) return {};
  return er::Lift(file_.Close());
}

er::Error SizeRotatingWriter::Sync() {
  bool due = false;
  {
    std::lock_guard lk(mu_);
    due = std::exchange(firstCleanupDue_, false);
  }
  // Sync waits for a clean-up anyway: this one needs no thread of its own.
  if (due) cleanupOnce();
  waitForCleanup();
  return {};
}

er::Error SizeRotatingWriter::openExistingOrNew(std::size_t writeLen) {
  if (!started_) {
    started_ = true;
    firstCleanupDue_ = true;
  }
  auto info = platform::Stat(path_);
  if (!info) return openNew();
  if (info->size + writeLen >= maxBytes_) return roll();
  auto f = platform::File::Open(path_, platform::File::Mode::Append);
  if (!f) return openNew();
  file_ = std::move(*f);
  size_ = info->size;
  return {};
}

er::Error SizeRotatingWriter::openNew() {
  if (er::Error e = er::Lift(platform::MkdirAll(base::path::Dir(path_)))) return e;
  std::uint32_t mode = 0600;
  if (auto info = platform::Stat(path_)) {
    mode = info->mode & 0777;
    const std::string backup = backupName(path_, platform::ToLocalTime(clock_()));
    if (er::Error e = er::Lift(platform::RenameReplace(path_, backup))) return e;
  }
  // Appending, like a file opened when it was there already: another process writing the
  // same log (an updater waiting for the update lock) appends its lines, and ours must
  // not overwrite them from an offset of our own.
  auto f = er::Lift(platform::File::Open(path_, platform::File::Mode::Append, mode));
  if (!f) return f.error();
  file_ = std::move(*f);
  size_ = 0;
  return {};
}

er::Error SizeRotatingWriter::roll() {
  if (file_.IsOpen()) (void)file_.Close();
  if (auto e = openNew()) return e;
  firstCleanupDue_ = false;  // this clean-up covers it
  requestCleanup();
  return {};
}

void SizeRotatingWriter::requestCleanup() {
  std::lock_guard lk(cleanMu_);
  ++cleanRequested_;
  if (!cleaner_.joinable()) cleaner_ = std::thread([this] { cleanupLoop(); });
  cleanCv_.notify_one();
}

void SizeRotatingWriter::waitForCleanup() {
  std::unique_lock lk(cleanMu_);
  const std::uint64_t target = cleanRequested_;
  cleanCv_.wait(lk, [&] { return cleanDone_ >= target || stop_; });
}

void SizeRotatingWriter::cleanupLoop() {
  std::unique_lock lk(cleanMu_);
  for (;;) {
    cleanCv_.wait(lk, [&] { return stop_ || cleanDone_ < cleanRequested_; });
    if (stop_) return;
    const std::uint64_t target = cleanRequested_;
    lk.unlock();
    cleanupOnce();
    lk.lock();
    cleanDone_ = target;
    cleanCv_.notify_all();
  }
}

void SizeRotatingWriter::cleanupOnce() {
  if (maxBackups_ <= 0) return;
  const auto [prefix, ext] = prefixAndExt(path_);
  const std::string dir = base::path::Dir(path_);
  auto entries = platform::ListDir(dir);
  if (!entries) return;
  // A backup and its compressed twin (".gz") are one backup: group by time stamp.
  std::map<std::string, std::vector<std::string>, std::greater<>> byStamp;
  for (const auto& e : *entries) {
    if (!e.is_regular) continue;
    std::string_view n = e.name;
    if (n.size() > 3 && n.ends_with(".gz")) n.remove_suffix(3);
    if (!n.starts_with(prefix) || !n.ends_with(ext) || n.size() != prefix.size() + kStampLen + ext.size()) continue;
    const std::string_view st = n.substr(prefix.size(), kStampLen);
    if (!isStamp(st)) continue;
    byStamp[std::string(st)].push_back(e.name);
  }
  int kept = 0;
  for (const auto& [st, names] : byStamp) {  // newest first
    if (kept++ < maxBackups_) continue;
    for (const auto& n : names) (void)platform::Remove(base::path::Join({dir, n}));
  }
}

}  // namespace klog
