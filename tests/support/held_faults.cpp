// heldFault for test programs, linked in place of the shipped no-op. A program started with
// KORVEX_FAULT_HELD=NAME#N refuses the first N removals or renames of NAME (N = -1: all);
// the unit tests set holds through HoldFile.
#include <mutex>
#include <string>

#include "held_faults.h"
#include "platform/env.h"
#include "platform/held_fault_internal.h"

namespace {

struct Hold {
  std::mutex mu;
  std::string name;
  int left = 0;  // negative: for good
  int refused = 0;
};

Hold& hold() {
  static Hold* h = [] {
    auto* fresh = new Hold;
    if (auto spec = platform::GetEnv("KORVEX_FAULT_HELD")) {
      const auto at = spec->rfind('#');
      if (at != std::string::npos && at > 0) {
        fresh->name = spec->substr(0, at);
        try {
          fresh->left = std::stoi(spec->substr(at + 1));
        } catch (...) {
          fresh->name.clear();
        }
      }
    }
    return fresh;
  }();
  return *h;
}

std::string lastElement(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

namespace ktest {

void HoldFile(std::string name, int attempts) {
  Hold& h = hold();
  std::lock_guard lk(h.mu);
  h.name = std::move(name);
  h.left = attempts;
  h.refused = 0;
}

int RefusedAttempts() {
  Hold& h = hold();
  std::lock_guard lk(h.mu);
  return h.refused;
}

}  // namespace ktest

namespace platform {

bool heldFault(const std::string& path) {
  Hold& h = hold();
  std::lock_guard lk(h.mu);
  if (h.name.empty() || h.left == 0 || lastElement(path) != h.name) return false;
  if (h.left > 0) h.left--;
  h.refused++;
  return true;
}

}  // namespace platform
