// The shell version alone in its object file: a test program links another version in its place
// (why and how: tests/support/CMakeLists.txt).
#ifndef KORVEX_SHELL_VERSION
#error "KORVEX_SHELL_VERSION must be defined"
#endif

namespace desktop {
extern const char kShellVersionSetting[] = KORVEX_SHELL_VERSION;
}  // namespace desktop
