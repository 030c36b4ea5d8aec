// The updater's two ways of filling a staging directory, for the round-trip tests of delta packages
// (tests/e2e/release_archives.py), which run it in both builds:
//   delta_apply unzip ARCHIVE DEST                       unzipSafe
//   delta_apply apply PACKAGE BASE STAGING FROM SHA256   ApplyDelta
// Exit status 0 done, 1 refused (the error on standard error), 2 bad usage.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/archive/unzip_internal.h"
#include "desktop/delta/delta_internal.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  er::Error err;
  if (args.size() == 3 && args[0] == "unzip") {
    err = desktop::unzipSafe(args[1], args[2]);
  } else if (args.size() == 6 && args[0] == "apply") {
    err = desktop::ApplyDelta(args[1], args[2], args[3], {.from = args[4], .sha256 = args[5]});
  } else {
    std::fputs("usage: delta_apply unzip ARCHIVE DEST | apply PACKAGE BASE STAGING FROM SHA256\n", stderr);
    return 2;
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
