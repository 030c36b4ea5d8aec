// The power-loss recorder, linked into update_faults (native build) in place of the platform
// layer's no-op seam (src/platform/fs_record_internal.h). Two environment variables drive it:
//   KORVEX_FS_RECORD=FILE  appends every operation that changes the disk, in order, as a line
//                          "<op>\t<fault point>\t<path>\t<to>\t<mode>\t<bytes>\n" followed by the
//                          bytes a write wrote (none for other operations); tests/e2e/crash_states.py
//                          rebuilds from it what a power cut may leave.
//   KORVEX_FS_PLANT=FAULT  plants an ordering fault the harness must catch (never in shipped code):
//                          "drop-flush:NAME" skips every flush of a file named NAME,
//                          "remove-before-rename:NAME" removes NAME before each rename onto it.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "fault_kill.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/fs_record_internal.h"

namespace {

const char* opName(platform::FsOp op) {
  switch (op) {
    case platform::FsOp::Create:
      return "create";
    case platform::FsOp::Write:
      return "write";
    case platform::FsOp::Flush:
      return "flush";
    case platform::FsOp::SyncFs:
      return "syncfs";
    case platform::FsOp::SyncDir:
      return "syncdir";
    case platform::FsOp::Rename:
      return "rename";
    case platform::FsOp::Remove:
      return "remove";
    case platform::FsOp::RemoveAll:
      return "removeall";
    case platform::FsOp::Mkdir:
      return "mkdir";
  }
  return "?";
}

std::string lastElement(const std::string& path) {
  const auto cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

class Recorder {
 public:
  Recorder() {
    if (auto file = platform::GetEnv("KORVEX_FS_RECORD")) {
      fd_ = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (auto plant = platform::GetEnv("KORVEX_FS_PLANT")) {
      const auto colon = plant->find(':');
      if (colon != std::string::npos) {
        fault_ = plant->substr(0, colon);
        name_ = plant->substr(colon + 1);
      }
    }
  }

  void Record(platform::FsOp op, const std::string& path, const std::string& to, std::string_view data,
              std::uint32_t mode) {
    if (fd_ < 0) return;
    std::string line = std::string(opName(op)) + "\t" + ktest::CurrentFaultPoint() + "\t" + path + "\t" + to + "\t" +
                       std::to_string(mode) + "\t" + std::to_string(data.size()) + "\n";
    line.append(data);
    std::lock_guard lk(mu_);
    std::string_view left = line;
    while (!left.empty()) {
      const ssize_t n = ::write(fd_, left.data(), left.size());
      if (n <= 0) return;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // False when the planted fault swallows op.
  bool WillRun(platform::FsOp op, const std::string& path, const std::string& to) {
    if (fault_ == "drop-flush" && op == platform::FsOp::Flush && lastElement(path) == name_) return false;
    if (fault_ == "remove-before-rename" && op == platform::FsOp::Rename && lastElement(to) == name_) {
      (void)platform::Remove(to);
    }
    return true;
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::string fault_;
  std::string name_;
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

}  // namespace

namespace platform {

bool fsWillRun(FsOp op, const std::string& path, const std::string& to) { return recorder().WillRun(op, path, to); }

void fsRecord(FsOp op, const std::string& path, const std::string& to, std::string_view data, std::uint32_t mode) {
  recorder().Record(op, path, to, data, mode);
}

}  // namespace platform
