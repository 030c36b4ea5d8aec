/*
 * Checks the two steps that decide where a shell log goes: cutting a program name down to a plain
 * file name, and finding a log directory that can really be written to.
 */
#include <gtest/gtest.h>

#include "desktop/ui/shell_log.h"
#include "desktop/ui/shell_log_internal.h"
#include "test_util.h"

namespace {

TEST(ShellLogTest, SanitisedNames) {
  // Only ASCII letters, digits, "-" and "_" survive, so "../up date.exe" loses its dots, slash and
  // blank and becomes "updateexe". With nothing left the name is "shell".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"update", "update"}, {"../up date.exe", "updateexe"}, {"测试", "shell"}, {"", "shell"},
               {"a-b_C9", "a-b_C9"}, {"la\\un/cher", "launcher"}};
  for (const auto& c : cases) EXPECT_EQ(desktop::sanitizeShellLogName(c.in), c.out) << c.in;
}

TEST(ShellLogTest, WritableLogDirIsCreatedAndProbed) {
  ktest::TempDir dir("shlog");
  const std::string install = dir / "Björn's 测试";
  auto d = desktop::ResolveWritableLogDir(install);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(*d, base::path::Join({install, "log"}));
  EXPECT_FALSE(platform::Stat(base::path::Join({*d, ".write-test"})).has_value()) << "the probe is removed";

  auto empty = desktop::ResolveWritableLogDir("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "install directory is empty");

  // A plain file in place of the install directory leaves nowhere to create the log directory.
  ktest::writeFile(dir / "file-not-dir", "x");
  EXPECT_FALSE(desktop::ResolveWritableLogDir(dir / "file-not-dir").has_value());
}

}  // namespace
