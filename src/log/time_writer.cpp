#include "log/time_writer_internal.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/path.h"
#include "platform/clock.h"

namespace klog {
namespace {

constexpr std::size_t kDateKeyLen = 10;  // "2006-01-02"

// The extension of a configured file name: from its last '.' after its last separator
// ('/' or '\', whatever the platform), empty when there is none.
std::string_view extOf(std::string_view filename) {
  const std::size_t sep = filename.find_last_of("/\\");
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return filename.substr(dot);
}

// Archives of an extension-less file carry ".log", so they still open as text.
std::string archiveExt(std::string_view filename) {
  const std::string_view ext = extOf(filename);
  return ext.empty() ? std::string(".log") : std::string(ext);
}

}  // namespace

std::optional<std::chrono::year_month_day> parseDateKey(std::string_view s) {
  static constexpr std::string_view kLayout = "dddd-dd-dd";
  if (s.size() != kLayout.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kLayout[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kLayout[i]) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const std::chrono::year_month_day d{std::chrono::year(num(0, 4)),
                                      std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                      std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  if (!d.ok()) return std::nullopt;  // 2025-13-01, 2025-02-30
  return d;
}

std::string dateKey(std::chrono::system_clock::time_point t) {
  const platform::LocalTime lt = platform::ToLocalTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.year, lt.month, lt.day);
  return buf;
}

bool olderThanDays(std::string_view date, std::chrono::system_clock::time_point now, int maxAgeDays) {
  const auto d = parseDateKey(date);
  if (!d || maxAgeDays <= 0) return false;
  // The cut-off is now moved back by whole calendar days at the same clock time, and
  // the archive stands for local midnight of its date. So a date before the cut-off's
  // date is older, a later one is not, and the cut-off's own date is older unless now
  // is exactly midnight. Working in calendar dates keeps daylight-saving shifts out.
  const platform::LocalTime lt = platform::ToLocalTime(now);
  const std::chrono::sys_days today{std::chrono::year_month_day{std::chrono::year(lt.year),
                                                                std::chrono::month(static_cast<unsigned>(lt.month)),
                                                                std::chrono::day(static_cast<unsigned>(lt.day))}};
  const std::chrono::sys_days cutDay = today - std::chrono::days(maxAgeDays);
  const std::chrono::sys_days day{*d};
  if (day != cutDay) return day < cutDay;
  const bool subMillis = now != std::chrono::floor<std::chrono::milliseconds>(now);
  return lt.hour != 0 || lt.minute != 0 || lt.second != 0 || lt.millisecond != 0 || subMillis;
}

timeRollWriter::timeRollWriter(FileWriterConfig c, Clock timeSource) : cfg(std::move(c)), clock(std::move(timeSource)) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
}

er::Result<std::shared_ptr<timeRollWriter>> newTimeRollWriter(const FileWriterConfig& cfg,
                                                              timeRollWriter::Clock clock) {
  auto w = std::make_shared<timeRollWriter>(cfg.withDefaults(), std::move(clock));
  std::lock_guard lk(w->mu);
  if (auto e = w->rotateIfNeeded(w->clock())) return std::unexpected(e);
  return w;
}

std::string timeRollWriter::datedPath(std::string_view date) const {
  const std::string_view name = cfg.Filename;
  const std::string_view base = name.substr(0, name.size() - extOf(name).size());
  return base::path::Join({cfg.LogPath, std::string(base) + "-" + std::string(date) + archiveExt(name)});
}

er::Error timeRollWriter::Write(std::string_view p) {
  std::lock_guard lk(mu);
  if (auto e = rotateIfNeeded(clock())) return e;
  return er::Lift(file.Write(p));
}

er::Error timeRollWriter::Sync() {
  std::lock_guard lk(mu);
  if (!file.IsOpen()) return {};
  return er::Lift(file.Flush());
}

er::Error timeRollWriter::Close() {
  std::lock_guard lk(mu);
  if (!file.IsOpen()) return {};
  // curDate stays: a reopen on the same day keeps appending under the same key.
  return er::Lift(file.Close());
}

er::Error timeRollWriter::rotateIfNeeded(std::chrono::system_clock::time_point now) {
  const std::string d = dateKey(now);
  if (file.IsOpen() && curDate == d) return {};
  if (file.IsOpen()) {
    (void)file.Close();
    // When the rename fails the old lines stay in the active file, which is reopened
    // below and appended to: nothing is lost, the archive is just missing.
    (void)platform::RenameReplace(cfg.filePath(), datedPath(curDate));
  }
  auto f = er::Lift(platform::File::Open(cfg.filePath(), platform::File::Mode::Append, 0644));
  if (!f) return f.error();
  file = std::move(*f);
  curDate = d;
  pruneOld(now);
  return {};
}

void timeRollWriter::pruneOld(std::chrono::system_clock::time_point now) {
  // Look where datedPath puts the archives and for the names it makes: in the directory
  // part of Filename too, and with ".log" for an extension-less Filename, so that every
  // archive this writer leaves is also one it cleans up.
  const std::string ext = archiveExt(cfg.Filename);
  const std::string sample = datedPath("0000-00-00");
  const std::string dir = base::path::Dir(sample);
  const std::string sampleName = base::path::Base(sample);
  const std::string prefix = sampleName.substr(0, sampleName.size() - kDateKeyLen - ext.size());

  auto entries = platform::ListDir(dir);
  if (!entries) return;
  std::vector<std::string> kept;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    const std::string_view n = e.name;
    if (n.size() < prefix.size() + ext.size() || !n.starts_with(prefix) || !n.ends_with(ext)) continue;
    const std::string_view date = n.substr(prefix.size(), n.size() - prefix.size() - ext.size());
    if (!parseDateKey(date)) continue;
    const std::string full = base::path::Join({dir, e.name});
    if (cfg.MaxAge > 0 && olderThanDays(date, now, cfg.MaxAge)) {
      (void)platform::Remove(full);
      continue;
    }
    kept.push_back(full);
  }
  std::sort(kept.begin(), kept.end());  // the date keys make this oldest first
  if (cfg.MaxBackups > 0 && kept.size() > static_cast<std::size_t>(cfg.MaxBackups)) {
    const std::size_t excess = kept.size() - static_cast<std::size_t>(cfg.MaxBackups);
    for (std::size_t i = 0; i < excess; ++i) (void)platform::Remove(kept[i]);
  }
}

}  // namespace klog
