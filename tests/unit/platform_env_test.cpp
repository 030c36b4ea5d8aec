#include "platform/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace platform {
namespace {

// Sets variables for one test and puts the old values back afterwards.
class PlatformEnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) SetEnv(it->first, it->second);
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, GetEnv(name));
    SetEnv(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PlatformEnvTest, SetGetAndUnset) {
  const std::string name = "KORVEX_ENV_TEST_VALUE";
  Set(name, std::nullopt);
  EXPECT_EQ(GetEnv(name), std::nullopt);
  const std::vector<std::string> values = {"plain", "", "with spaces and = sign",
                                           "Bj\xc3\xb6rn's \xe6\xb5\x8b\xe8\xaf\x95", std::string(3000, 'v')};
  for (const auto& v : values) {
    SetEnv(name, v);
    auto got = GetEnv(name);
    ASSERT_TRUE(got.has_value()) << "an empty value is still set: " << v.size();
    EXPECT_EQ(*got, v);
  }
  SetEnv(name, std::nullopt);
  EXPECT_EQ(GetEnv(name), std::nullopt);
}

TEST_F(PlatformEnvTest, NonAsciiNames) {
  const std::string name = "KORVEX_\xc3\xa9_TEST";
  Set(name, "x");
  EXPECT_EQ(GetEnv(name), "x");
}

TEST_F(PlatformEnvTest, UserConfigDirIsAbsolute) {
  auto dir = UserConfigDir();
  ASSERT_TRUE(dir) << dir.error().Text();
  auto abs = AbsolutePath(*dir);
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, *dir);
}

TEST_F(PlatformEnvTest, PosixUserConfigDirFollowsXdgThenHome) {
  if (kWindowsPaths) GTEST_SKIP() << "Windows asks the known-folder API";
  Set("XDG_CONFIG_HOME", "/xdg/config");
  Set("HOME", "/home/someone");
  EXPECT_EQ(UserConfigDir().value_or("?"), "/xdg/config");
  SetEnv("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(UserConfigDir().value_or("?"), "/home/someone/.config") << "a relative XDG_CONFIG_HOME is ignored";
  SetEnv("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(UserConfigDir().value_or("?"), "/home/someone/.config");
  SetEnv("HOME", std::nullopt);
  auto none = UserConfigDir();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("HOME"), std::string::npos);
}

TEST_F(PlatformEnvTest, PosixCommandLineArgsSkipTheProgramName) {
  if (kWindowsPaths) GTEST_SKIP() << "Windows splits its own wide command line";
  char prog[] = "prog", a[] = "--x", b[] = "two words";
  char* argv[] = {prog, a, b, nullptr};
  EXPECT_EQ(CommandLineArgs(3, argv), (std::vector<std::string>{"--x", "two words"}));
  EXPECT_TRUE(CommandLineArgs(1, argv).empty());
  EXPECT_TRUE(CommandLineArgs(0, nullptr).empty());
}

}  // namespace
}  // namespace platform
