/*
 * Checks how install paths and version pointers are built, parsed and compared, and how a runtime
 * program is found on disk. Pointers are compared with plain '/' literals, while directory paths
 * are expected in the platform's spelling through native(). The last test needs real files and
 * works in a temporary directory; the others check strings alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "desktop/install/layout.h"
#include "desktop/install/layout_internal.h"
#include "platform/fs.h"
#include "test_util.h"

namespace {

// A path written with '/' as this platform spells it, so the expectations do not reuse
// the joining code under test.
std::string native(std::string p) {
  if (platform::kWindowsPaths) std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

TEST(LayoutTest, PointersAndPaths) {
  // Spaces around a part are dropped before joining. The expected value skips native() because a
  // pointer keeps '/' on Windows too.
  EXPECT_EQ(desktop::AppDirRel(" korvex ", "2"), "app/korvex/2");
  // A blank part empties the whole pointer, so no half-built one such as app//2 comes out.
  EXPECT_EQ(desktop::AppDirRel("  ", "2"), "");
  EXPECT_EQ(desktop::ShellDirRel("shell", " 1.0.0"), "shell/shell/1.0.0");
  EXPECT_EQ(desktop::ShellDirRel("", "1"), "");
  EXPECT_EQ(desktop::ShellDir("I", "", "1"), "");
  EXPECT_EQ(desktop::AppDirPath("I", " 1.0 "), native("I/app/korvex/1.0"));
  EXPECT_EQ(desktop::RuntimeDir("I", "ffmpeg", "6"), native("I/runtime/ffmpeg/6"));
  EXPECT_EQ(desktop::ShellDir("I", "s", "1"), native("I/shell/s/1"));
  EXPECT_EQ(desktop::UpdaterNewPath("I"), native("I/update.exe.new"));
  EXPECT_EQ(desktop::AppBinaryName(), "korvex.exe");
  EXPECT_EQ(desktop::CurrentShellVersion(), KORVEX_SHELL_VERSION);  // the build setting reaches the library
}

TEST(LayoutTest, VersionFromAppPointer) {
  struct Case {
    const char* pointer;
    const char* version;
  } cases[] = {
      {"app/korvex/1.2.3", "1.2.3"}, {"app\\korvex\\2.0.0", "2.0.0"}, {" app/korvex/3 ", "3"}, {"app/korvex", ""},
      {"app/korvex/1.2.3/x", ""},    {"App/korvex/1.2.3", ""},        {"shell/a/1", ""},       {"", ""},
      {"app/other/9", "9"},
  };
  // The prefix must match exactly and one version part must follow: app/korvex/1.2.3/x has a part
  // too many and App differs in case, so both give "".
  for (const auto& c : cases) EXPECT_EQ(desktop::VersionFromAppPointer(c.pointer), c.version) << c.pointer;
}

TEST(LayoutTest, SameAppPointer) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"app/korvex/1.0.0", "app\\korvex\\1.0.0", true},
      {"app/korvex/1.0.0", " app\\korvex\\1.0.0\\ ", true},
      {"app/korvex/1.0.0", "app//korvex/./1.0.0", true},
      {"app/korvex/1.0.0", "APP/korvex/1.0.0", false},
      {"app/korvex/1.0.0", "app/korvex/1.0.1", false},
      {"", "", true},
      {"", ".", true},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::sameAppPointer(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(LayoutTest, RuntimeBinaryAndFileExists) {
  ktest::TempDir dir("layout");
  EXPECT_FALSE(desktop::resolveRuntimeBinary(dir.path(), "ffmpeg", "6", "ffmpeg.exe").has_value());
  ktest::writeFile(dir / "runtime/ffmpeg/6/ffmpeg.exe", "x");
  EXPECT_EQ(desktop::resolveRuntimeBinary(dir.path(), " ffmpeg ", "6", "ffmpeg.exe"),
            dir.path() + native("/runtime/ffmpeg/6/ffmpeg.exe"));
  EXPECT_TRUE(desktop::fileExists(dir.path())) << "directories count";

  // ...but not as a program: a directory named like the binary is no runtime.
  ASSERT_TRUE(platform::MkdirAll(dir / "runtime/ffmpeg/7/ffmpeg.exe").has_value());
  EXPECT_FALSE(desktop::resolveRuntimeBinary(dir.path(), "ffmpeg", "7", "ffmpeg.exe").has_value());
}

}  // namespace
