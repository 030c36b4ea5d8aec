#include "desktop/install/old_versions.h"

#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/escape.h"
#include "base/path.h"
#include "desktop/fault_point_internal.h"
#include "desktop/install/layout_internal.h"
#include "desktop/install/state_internal.h"
#include "log/context_log.h"
#include "platform/fs.h"

namespace desktop {
namespace {

constexpr std::string_view kTrashSuffix = ".trash";
constexpr std::string_view kStagingSuffix = ".partial";
// Trash names tried beside one version: a leftover that is still held takes the first.
constexpr int kTrashNames = 9;

bool namedBy(std::initializer_list<const std::string*> pointers, const std::string& rel) {
  for (const std::string* p : pointers) {
    if (!p->empty() && sameAppPointer(*p, rel)) return true;
  }
  return false;
}

std::optional<std::string> freeTrashName(const std::string& dir) {
  for (int i = 1; i <= kTrashNames; ++i) {
    std::string name = dir + (i == 1 ? "" : "." + std::to_string(i)) + std::string(kTrashSuffix);
    if (!fileExists(name)) return name;
  }
  return {};
}

// Logs why path (rel) stays: held by another program, or another failure.
void logKept(const base::ContextPtr& ctx, const std::string& rel, const platform::SysError& e) {
  if (platform::IsHeldByOther(e)) {
    klog::InfoContextf(ctx, "desktop update kept %s: a file in it is in use", base::EscapeControls(rel));
  } else {
    klog::WarnContextf(ctx, "desktop update could not remove %s: %v", base::EscapeControls(rel),
                       base::EscapeControls(er::Lift(e)));
  }
}

void removeTrash(const base::ContextPtr& ctx, const std::string& path, const std::string& rel) {
  if (auto removed = platform::RemoveAll(path); !removed) {
    logKept(ctx, rel, removed.error());
    return;
  }
  klog::InfoContextf(ctx, "desktop update removed %s", base::EscapeControls(rel));
}

// Renames the version out of the way first: a power cut or a held file in the middle of the
// removal then leaves a .trash directory, which nothing starts and the next run removes.
void retire(const base::ContextPtr& ctx, const std::string& dir, const std::string& rel) {
  const std::optional<std::string> trash = freeTrashName(dir);
  if (!trash) {
    klog::WarnContextf(ctx, "desktop update kept %s: earlier removals of it are still in the way",
                       base::EscapeControls(rel));
    return;
  }
  if (auto renamed = platform::RenameReplace(dir, *trash); !renamed) {
    logKept(ctx, rel, renamed.error());
    return;
  }
  // Set aside for good before its contents go: where directory changes persist out of order, a
  // half-emptied directory must not come back under the version's own name.
  if (auto synced = platform::SyncDir(base::path::Dir(dir)); !synced) {
    logKept(ctx, rel + std::string(kTrashSuffix), synced.error());
    return;
  }
  faultPoint("old version set aside");
  if (auto removed = platform::RemoveAll(*trash); !removed) {
    logKept(ctx, rel + std::string(kTrashSuffix), removed.error());
    return;
  }
  klog::InfoContextf(ctx, "desktop update removed %s", base::EscapeControls(rel));
}

void removeOldOfKind(const base::ContextPtr& ctx, const std::string& installDir, const std::string& kind,
                     const std::string& current, const std::string& previous) {
  // Without a current pointer nothing tells which version is in use.
  if (current.empty()) return;
  const std::string kindDir = base::path::Join({installDir, kind});
  auto ids = platform::ListDir(kindDir);
  if (!ids) return;
  for (const platform::DirEntry& id : *ids) {
    if (!id.is_dir || id.is_symlink) continue;
    const std::string idDir = base::path::Join({kindDir, id.name});
    auto versions = platform::ListDir(idDir);
    if (!versions) continue;
    for (const platform::DirEntry& v : *versions) {
      if (!v.is_dir || v.is_symlink) continue;
      const std::string rel = kind + "/" + id.name + "/" + v.name;
      if (namedBy({&current, &previous}, rel) || v.name.ends_with(kStagingSuffix)) continue;
      const std::string path = base::path::Join({idDir, v.name});
      if (v.name.ends_with(kTrashSuffix)) {
        removeTrash(ctx, path, rel);
      } else {
        retire(ctx, path, rel);
      }
    }
  }
}

}  // namespace

void RemoveOldVersions(const base::ContextPtr& ctx, const std::string& installDir) {
  const InstalledState st = ReadState(installDir);
  removeOldOfKind(ctx, installDir, "app", st.CurrentApp, st.PreviousApp);
  removeOldOfKind(ctx, installDir, "shell", st.CurrentShell, st.PreviousShell);
}

}  // namespace desktop
