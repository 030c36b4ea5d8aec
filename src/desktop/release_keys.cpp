// The trusted release keys alone in their own object file, so that a test build can link
// a program trusting other keys in its place (the linker then never pulls this member
// from the library). The setting is checked when the build is configured.
#include "release_public_keys.inc"  // generated: KORVEX_RELEASE_PUBLIC_KEYS

namespace desktop {
extern const char kReleasePublicKeysSetting[] = KORVEX_RELEASE_PUBLIC_KEYS;
}  // namespace desktop
