// The release tool's own scratch directories: made under a name nobody else can have chosen, and
// removed whichever way the command ends, so that no user file is ever in their way.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "release_tool.h"

namespace release_tool {
namespace {

namespace fs = std::filesystem;

// Removes dir, retrying while the command's own thread may still be adding to it.
void removeTree(const fs::path& dir) {
  for (int i = 0; i < 20; ++i) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec && !fs::exists(dir, ec)) return;
  }
}

}  // namespace

// A signal that ends the tool (Ctrl+C, kill, a closed terminal) is taken by a thread of its own,
// which removes the directory and then ends the process as the signal would have.
struct WorkDir::Watch {
  sigset_t set{}, before{};
  std::thread thread;
};

WorkDir::WorkDir() = default;

WorkDir::~WorkDir() {
  if (watch_) {
    // SIGUSR1 tells the watching thread that the command ended by itself.
    pthread_kill(watch_->thread.native_handle(), SIGUSR1);
    watch_->thread.join();
  }
  if (!path_.empty()) removeTree(path_);
  if (watch_) pthread_sigmask(SIG_SETMASK, &watch_->before, nullptr);
}

bool WorkDir::Create(const fs::path& near, std::string& error) {
  std::error_code ec;
  fs::path parent = near.empty() ? fs::path(".") : near;
  std::string pattern = (parent / ".korvex-release-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a work directory in " + parent.string() + ": " + std::strerror(errno);
    return false;
  }
  path_ = pattern;
  watch_ = std::make_unique<Watch>();
  sigemptyset(&watch_->set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&watch_->set, s);
  pthread_sigmask(SIG_BLOCK, &watch_->set, &watch_->before);
  watch_->thread = std::thread([set = watch_->set, dir = path_] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (sig == SIGUSR1) return;
    removeTree(dir);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
  });
  return true;
}

}  // namespace release_tool
