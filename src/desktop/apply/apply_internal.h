// The installers behind ApplyRelease, for the module and its tests: one per kind of component
// (the shell's in shell_update_internal.h) and the runtime's layout repair.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "desktop/apply/apply.h"
#include "desktop/release/release.h"
#include "desktop/release/signature_internal.h"
#include "desktop/transfer/download.h"
#include "er/er.h"

namespace desktop {

// The progress of a whole release on one bar: each component's downloads fill its share (the bytes
// planned for it), in order, so the bar runs once from 0 to the sum and never goes back. out is
// told (bytes shown, sum of shares); with no share planned, each archive's own figures pass through.
class ReleaseProgress {
 public:
  ReleaseProgress(ProgressFunc out, std::vector<std::int64_t> shares);
  // The progress function for the component at index of the shares (valid while this lives);
  // empty when out is.
  ProgressFunc ForComponent(std::size_t index);

 private:
  ProgressFunc out_;
  std::vector<std::int64_t> shares_;
  std::int64_t total_ = 0;
  std::int64_t shown_ = 0;
};

// ApplyRelease and CheckInstalledRelease with the trusted keys and the time given in place of the
// program's own.
er::Error applyReleaseWith(const base::ContextPtr& ctx, const std::string& installDir, const Release& release,
                           const ProgressFunc& progress, const ReleaseKeys& keys,
                           std::chrono::system_clock::time_point now);
void checkInstalledReleaseWith(const base::ContextPtr& ctx, const std::string& installDir, const Release& release,
                               const ReleaseKeys& keys, std::chrono::system_clock::time_point now);

// Installs one component by its normalised kind; other kinds succeed untouched unless
// required ("update.componentUnsupported").
er::Error applyComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                         const ProgressFunc& progress);

// The application into app\korvex\<version>, recorded as the current application. A
// version already on disk is only recorded (also how the app is switched back).
er::Error applyAppComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                            const ProgressFunc& progress);

// A runtime into runtime\<id>\<version>, which must end up holding ffmpeg.exe directly.
// Nothing is recorded: a runtime is installed when its ffmpeg.exe exists.
er::Error applyRuntimeComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                                const ProgressFunc& progress);

// Makes sure root\bin exists: when it does not, the first file named bin anywhere below
// root (findNamedFile) is copied there. A plain error "runtime binary missing" when
// there is none.
er::Error normalizeRuntimeLayout(const std::string& root, std::string_view bin);

}  // namespace desktop
