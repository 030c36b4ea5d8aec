/*
 * Sets up a program's file logging, falling back from the install directory to the user's
 * temporary directory and then to the logger's defaults. InitShellLog cleans the name, has
 * ResolveWritableLogDir prove a directory by writing in it, and then configures klog. The install
 * directory's error is kept for the warning, which is logged only after Init so that it goes
 * through the logger just set up.
 */
#include "desktop/ui/shell_log_internal.h"

#include "base/path.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace desktop {

// Other bytes are dropped, not replaced, so "my app" and "myapp" give the same file name.
std::string sanitizeShellLogName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    }
  }
  return out.empty() ? "shell" : out;
}

er::Result<std::string> ResolveWritableLogDir(const std::string& installDir) {
  if (installDir.empty()) return std::unexpected(er::Errorf("install directory is empty"));
  const std::string dir = base::path::Join({installDir, "log"});
  if (er::Error e = er::Lift(platform::MkdirAll(dir))) return std::unexpected(e);
  const std::string probe = base::path::Join({dir, ".write-test"});
  // An existing directory may still refuse new files, so only a real write settles it.
  if (er::Error e = er::Lift(platform::WriteFile(probe, "ok", 0644))) return std::unexpected(e);
  (void)platform::Remove(probe);
  return dir;
}

std::string InitShellLog(std::string_view name, const std::string& installDir) {
  const std::string base = sanitizeShellLogName(name);
  auto dir = ResolveWritableLogDir(installDir);
  er::Error unavailable;
  if (!dir) {
    // An install directory the user cannot write (a read-only or foreign one) must not lose the
    // log that explains the failure to come: it goes to the user's temporary directory.
    unavailable = dir.error();
    // Without a temporary directory dir keeps its first error, so the check below covers both
    // failures.
    if (auto temp = platform::UserTempDir()) dir = ResolveWritableLogDir(base::path::Join({*temp, kFallbackLogRoot}));
  }
  if (!dir) {
    klog::Init();
    klog::Warnf("shell log dir unavailable: %v", unavailable);
    return {};
  }
  const std::string file = base + ".log";
  klog::FileWriterConfig fw;
  fw.LogPath = *dir;
  fw.Filename = file;
  fw.WriteMode = klog::WriteModeSync;
  fw.RollType = std::string(klog::kRollSize);
  fw.MaxSize = shellLogMaxSizeMB;
  fw.MaxBackups = shellLogMaxBackups;
  fw.MaxAge = 0;
  klog::OutputConfig out;
  out.Writer = std::string(klog::kWriterFile);
  out.Level = klog::LevelInfo;
  out.Formatter = std::string(klog::kFormatterConsole);
  out.WriterConfig = fw;
  klog::Init({klog::WithConfig(klog::Config{{out}})});
  const std::string path = base::path::Join({*dir, file});
  if (unavailable) klog::Warnf("shell log dir unavailable: %v; logging to %s", unavailable, path);
  return path;
}

}  // namespace desktop
