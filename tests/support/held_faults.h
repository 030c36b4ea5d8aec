// Files "held by another program" on demand, through the platform layer's heldFault seam
// (src/platform/held_fault_internal.h): the next removals or renames of a chosen file fail with the
// error a holder causes (EBUSY; a sharing violation on Windows).
#pragma once

#include <string>

namespace ktest {

// The next `attempts` removals or renames of a path whose last element is name fail as held;
// a negative count holds it for good, an empty name lets go. Replaces any earlier hold.
void HoldFile(std::string name, int attempts);
// How many attempts the current hold has refused so far.
int RefusedAttempts();

// A hold for one scope.
class ScopedHold {
 public:
  ScopedHold(std::string name, int attempts) { HoldFile(std::move(name), attempts); }
  ~ScopedHold() { HoldFile({}, 0); }
  ScopedHold(const ScopedHold&) = delete;
  ScopedHold& operator=(const ScopedHold&) = delete;
};

}  // namespace ktest
