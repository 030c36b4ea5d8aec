#include "desktop/apply/shell_update.h"

#include <vector>

#include "base/path.h"
#include "base/unicode.h"
#include "desktop/apply/install_step.h"
#include "desktop/fault_point.h"
#include "desktop/install/held_file.h"
#include "desktop/install/layout.h"
#include "desktop/install/state.h"
#include "log/context_log.h"
#include "platform/fs.h"

namespace desktop {
namespace {

constexpr std::string_view kShellDefaultId = "shell";

er::Error applyFailed() { return er::New("update.applyFailed"); }

bool holdsLauncher(const std::string& dir) {
  return fileExists(base::path::Join({dir, kLauncherName})) || !findNamedFile(dir, kLauncherName).empty();
}

bool findNamedFileIn(const std::string& dir, std::string_view name, std::string& found) {
  auto entries = platform::ListDir(dir);
  if (!entries) return false;
  for (const platform::DirEntry& e : *entries) {
    const std::string path = base::path::Join({dir, e.name});
    if (e.is_dir) {
      if (findNamedFileIn(path, name, found)) return true;
    } else if (base::EqualFold(e.name, name)) {
      found = path;
      return true;
    }
  }
  return false;
}

er::Error copyInto(platform::File& in, platform::File& out) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = er::Lift(in.Read(buf.data(), buf.size()));
    if (!n) return n.error();
    if (*n == 0) return {};
    if (er::Error e = er::Lift(out.Write(std::string_view(buf.data(), *n)))) return e;
  }
}

}  // namespace

std::string findNamedFile(const std::string& root, std::string_view name) {
  std::string found;
  findNamedFileIn(root, name, found);
  return found;
}

er::Error copyFileReplace(const std::string& src, const std::string& dest) {
  auto in = er::Lift(platform::File::Open(src, platform::File::Mode::Read));
  if (!in) return in.error();
  const std::string tmp = dest + ".tmp";
  er::Error copied;
  {
    auto out = er::Lift(platform::File::Open(tmp, platform::File::Mode::CreateTruncate, 0755));
    if (!out) return out.error();
    copied = copyInto(*in, *out);
    // On disk before the rename publishes it: a crash must not leave an empty launcher.
    if (!copied) copied = er::Lift(out->Flush());
    if (const er::Error closed = er::Lift(out->Close()); !copied && closed) copied = closed;
  }
  if (copied) {
    (void)platform::Remove(tmp);
    return copied;
  }
  // Replace in one step, so that dest is never missing; only where that is refused is
  // the old file deleted first.
  if (er::Error replaced = replaceFromTemp(tmp, dest)) {
    (void)platform::Remove(tmp);  // no launcher.exe.tmp left behind
    return replaced;
  }
  return {};
}

er::Error promoteShellToRoot(const std::string& installDir, const std::string& shellVersionDir) {
  const std::string launcher = findNamedFile(shellVersionDir, kLauncherName);
  const std::string updater = findNamedFile(shellVersionDir, kUpdaterName);
  if (launcher.empty() || updater.empty()) return er::Errorf("shell binaries missing in %s", shellVersionDir);
  if (auto err = copyFileReplace(launcher, LauncherPath(installDir))) return err;
  faultPoint("launcher replaced");
  if (auto err = copyFileReplace(updater, UpdaterNewPath(installDir))) return err;
  faultPoint("update.exe.new written");
  return {};
}

er::Error applyShellComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                              const ProgressFunc& progress) {
  if (base::TrimSpace(component.Url).empty()) return er::New("update.responseInvalid");
  std::string id(base::TrimSpace(component.Id));
  if (id.empty()) id = kShellDefaultId;
  const std::string version(base::TrimSpace(component.Version));
  const std::string warehouse = ShellDir(installDir, id, version);

  if (ReadState(installDir).CurrentShell == ShellDirRel(id, version) && fileExists(UpdaterPath(installDir)) &&
      fileExists(LauncherPath(installDir))) {
    return {};
  }

  // A version unpacked by an earlier run (whose promotion or commit failed) is reused
  // as it stands; nothing is downloaded.
  if (holdsLauncher(warehouse)) {
    if (auto err = promoteShellToRoot(installDir, warehouse)) {
      klog::WarnContextf(ctx, "desktop shell promote from warehouse failed: %v", err);
      return applyFailed();
    }
    return CommitShell(installDir, id, version);
  }

  auto holdsBothPrograms = [](const std::string& staging) {
    return !findNamedFile(staging, kLauncherName).empty() && !findNamedFile(staging, kUpdaterName).empty();
  };
  if (auto err = installVersionDir(ctx, installDir, component, progress, "shell", warehouse, holdsBothPrograms)) {
    return err;
  }

  if (auto err = promoteShellToRoot(installDir, warehouse)) {
    klog::WarnContextf(ctx, "desktop shell promote to root failed: %v", err);
    return applyFailed();
  }
  if (auto err = CommitShell(installDir, id, version)) {
    klog::WarnContextf(ctx, "desktop shell commit failed: %v", err);
    return applyFailed();
  }
  return {};
}

}  // namespace desktop
