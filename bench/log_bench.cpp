// Figures for the shell's log: info lines per second to the size-rolled file, and the
// cost of a debug call at info level relative to an info call (it must skip formatting),
// and info lines per second through the queued writer (blocking mode), until its Sync.
//   build/native/bin/log_bench [lines]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/path.h"
#include "desktop/ui/shell_log.h"
#include "log/log_internal.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
  const std::string dir = "/tmp/korvex-log-bench-" + std::to_string(platform::CurrentProcessId());
  (void)platform::RemoveAll(dir);
  const std::string logPath = desktop::InitShellLog("update", dir);
  if (logPath.empty()) {
    std::fprintf(stderr, "cannot set up the log under %s\n", dir.c_str());
    return 1;
  }
  const std::string installDir = dir;
  const std::string err = "update.downloadFailed";

  auto t0 = Clock::now();
  for (long i = 0; i < lines; ++i) {
    klog::Infof("download progress component=%s bytes=%d total=%d dir=%s", "app", i, lines, installDir);
  }
  const double infoSecs = secondsSince(t0);

  auto& logger = klog::GetDefaultLogger();
  const long calls = lines * 10;
  t0 = Clock::now();
  for (long i = 0; i < calls; ++i) {
    logger.Debugf("debug detail component=%s bytes=%d err=%v dir=%s", "app", i, err, installDir);
  }
  const double debugSecs = secondsSince(t0);

  const double infoPerCall = infoSecs / static_cast<double>(lines);
  const double debugPerCall = debugSecs / static_cast<double>(calls);
  std::printf("info lines to the file log: %ld in %.3f s = %.0f lines/s (%.0f ns/line)\n", lines, infoSecs,
              static_cast<double>(lines) / infoSecs, infoPerCall * 1e9);
  std::printf("debug call at info level: %.1f ns/call = %.4f of an info call\n", debugPerCall * 1e9,
              debugPerCall / infoPerCall);

  // The queued writer: the caller copies and enqueues, one drain thread writes the file.
  klog::FileWriterConfig fw;
  fw.LogPath = base::path::Join({dir, "queued"});
  fw.Filename = "queued.log";
  fw.WriteMode = klog::WriteModeAsync;
  klog::OutputConfig out;
  out.Writer = "file";
  out.WriterConfig = fw;
  auto queued = klog::newCoreLog(klog::Config{{out}});
  if (!queued) {
    std::fprintf(stderr, "cannot open the queued log: %s\n", queued.error().Text().c_str());
    return 1;
  }
  t0 = Clock::now();
  for (long i = 0; i < lines; ++i) {
    (*queued)->Infof("download progress component=%s bytes=%d total=%d dir=%s", "app", i, lines, installDir);
  }
  const er::Error syncErr = (*queued)->Sync();
  const double queuedSecs = secondsSince(t0);
  std::printf("info lines through the queued writer: %ld in %.3f s = %.0f lines/s (%.2f of the synchronous rate)%s\n",
              lines, queuedSecs, static_cast<double>(lines) / queuedSecs, infoSecs / queuedSecs,
              syncErr ? " [sync failed]" : "");
  (void)(*queued)->Close();

  (void)platform::RemoveAll(dir);
  return 0;
}
