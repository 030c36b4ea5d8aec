// The trusted release keys alone in their object file: a test program links other keys in their
// place (why and how: tests/support/CMakeLists.txt). The setting is checked when the build is
// configured.
#include "release_public_keys.inc"  // generated: KORVEX_RELEASE_PUBLIC_KEYS

namespace desktop {
extern const char kReleasePublicKeysSetting[] = KORVEX_RELEASE_PUBLIC_KEYS;
}  // namespace desktop
