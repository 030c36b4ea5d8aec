// How a component's Kind is read. The release tool must read a kind exactly as the updater does
// (its lock-out guard decides which components are shells), so it links this code: it uses
// nothing but base's text functions.
#pragma once

#include <string>
#include <string_view>

namespace desktop {

// kind without Unicode white space at either end (base::TrimSpace), lower-cased as far as the
// kinds' names need: A-Z, and the two other letters that lower-case into ASCII (U+0130 to 'i', the
// Kelvin sign U+212A to 'k'), so byte comparisons with "app", "runtime", "shell" and "plugin" come
// out as with full Unicode lowering. Other characters stay; invalid bytes become U+FFFD.
std::string NormalizeKind(std::string_view kind);

}  // namespace desktop
