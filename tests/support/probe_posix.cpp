/*
 * Sorts a descriptor by the file type fstat reports; a failed fstat counts as no stream.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "probe.h"

namespace ktest {

std::string StdioKind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "none";
  if (S_ISCHR(st.st_mode)) {
    struct stat null {};
    // Compares device numbers, not paths, so another node for the null device matches too.
    if (::stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev) return "null";
    return ::isatty(fd) ? "console" : "other";
  }
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  return "other";
}

std::optional<int> StartupShowWindow() { return std::nullopt; }

}  // namespace ktest
