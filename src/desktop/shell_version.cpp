// The shell version alone in its own object file, so that a test build can link a program with
// a different version in its place (the linker then never pulls this member from the library).
#ifndef KORVEX_SHELL_VERSION
#error "KORVEX_SHELL_VERSION must be defined"
#endif

namespace desktop {
extern const char kShellVersionSetting[] = KORVEX_SHELL_VERSION;
}  // namespace desktop
