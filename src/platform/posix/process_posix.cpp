#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/fs.h"
#include "platform/posix/errno_error.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

namespace {

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

}  // namespace

// Both start styles are the same here: the child gets a session of its own, so it
// outlives us and never shares our terminal. Nobody waits for it.
Status StartProcess(const ProcessSpec& spec, StartStyle /*style*/) {
  auto fail = [&](int err) { return std::unexpected(posix::ErrnoError("posix_spawn", err, spec.program)); };

  SpawnActions actions;
  if (!actions.ok()) return fail(ENOMEM);
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Like the handle list on Windows: nothing but the three null streams is inherited.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#endif
  if (rc == 0 && !spec.workdir.empty())
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), spec.workdir.c_str());
  if (rc != 0) return fail(rc);

  SpawnAttr attr;
  if (!attr.ok()) return fail(ENOMEM);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // Start from a clean signal state: no blocked signals, default dispositions.
  rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return fail(rc);

  // The child changes into workdir before it is executed, so a relative program path
  // would be looked up there; it names a file relative to our working directory.
  std::string program = spec.program;
  if (!program.empty() && program.front() != '/') {
    auto abs = AbsolutePath(program);
    if (!abs) return std::unexpected(abs.error());
    program = std::move(*abs);
  }

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return fail(rc);
  return {};
}

void ExitNow(int status) { std::_Exit(status); }

long long CurrentProcessId() { return static_cast<long long>(::getpid()); }

}  // namespace platform
