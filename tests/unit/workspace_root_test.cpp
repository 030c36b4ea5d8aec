/*
 * Checks how the workspace root is chosen: a non-blank KORVEX_WORKSPACE wins, then the root named
 * in the pointer file under the default root, then the default root itself. Fixture tests start
 * with the override unset and APPDATA inside a temporary directory, arrange variables or a pointer
 * file, and read the outcome through mustResolve or ResolveRoot. The environment and defaultRootFn
 * are shared by the whole process, so SetUp saves them and TearDown puts them back. The
 * WorkspacePaths tests need no fixture, as they only compare path strings.
 */
#include "workspace/root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "test_util.h"
#include "workspace/paths.h"
#include "workspace/pointer_internal.h"

namespace workspace {
namespace {

// APPDATA points into a temporary directory, so the default root is <tmp>/appdata/Korvex.
// Environment variables and the default-root function are put back afterwards.
class WorkspaceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedFn_ = defaultRootFn;
    Set("KORVEX_WORKSPACE", std::nullopt);
    Set("APPDATA", appData());
  }
  void TearDown() override {
    defaultRootFn = savedFn_;
    // Undone in reverse, because a variable can be saved more than once. EnvOverride saves
    // KORVEX_WORKSPACE first with its outside value and then as unset; going backwards, the
    // outside value is written last and stays.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) platform::SetEnv(it->first, it->second);
  }
  // Saves the present value before changing it. Tests may call platform::SetEnv directly only for
  // variables that have already passed through here, as SetUp does for KORVEX_WORKSPACE and
  // APPDATA.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, platform::GetEnv(name));
    platform::SetEnv(name, value);
  }

  // Only a path: the directory does not exist until writePointer makes it, which the first test
  // relies on.
  std::string appData() const { return tmp_ / "appdata"; }
  std::string defaultRootPath() const { return base::path::Join(appData(), "Korvex"); }
  void writePointer(const std::string& json) { ktest::writeFile(pointerPath(defaultRootPath()), json); }
  // {"root": value} with value escaped (Windows paths carry backslashes).
  void writePointerRoot(const std::string& value, const std::string& key = "root") {
    // The extra member shows that unknown keys are ignored. For the value "x" the file reads
    // {"other": 1, "root": "x"}.
    std::string json = "{\"other\": 1, ";
    base::json::AppendString(json, key);
    json += ": ";
    base::json::AppendString(json, value);
    writePointer(json + "}");
  }
  static std::string cwd() {
    auto d = platform::AbsolutePath(".");
    return d ? *d : std::string("<no cwd>");
  }
  // On an error this records a failure and returns a placeholder, so the test goes on and the
  // caller's comparison fails too.
  std::string mustResolve() {
    auto r = ResolveRoot();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : std::string("<error>");
  }

  ktest::TempDir tmp_{"ws"};

 private:
  std::function<er::Result<std::string>()> savedFn_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(WorkspaceRootTest, DefaultRootWithoutPointerFile) {
  EXPECT_EQ(mustResolve(), defaultRootPath());
  // Nothing is created on the way.
  EXPECT_FALSE(platform::Stat(defaultRootPath()).has_value());
}

TEST_F(WorkspaceRootTest, EnvOverride) {
  // The pointer file stays in place for the whole test, so each override below has to beat it.
  writePointerRoot("elsewhere");
  Set("KORVEX_WORKSPACE", " \t ");
  EXPECT_EQ(EnvOverridePath(), "");
  EXPECT_EQ(mustResolve(), base::path::Join(cwd(), "elsewhere")) << "a blank override is ignored";

  // A relative override wins over the pointer file and need not exist.
  platform::SetEnv("KORVEX_WORKSPACE", "  rel/./ws//sub/../  ");
  // EnvOverridePath only trims; ResolveRoot then cleans the path and makes it absolute, so
  // "rel/./ws//sub/../" ends as rel/ws under the current directory.
  EXPECT_EQ(EnvOverridePath(), "rel/./ws//sub/../");
  EXPECT_EQ(mustResolve(), base::path::Join(cwd(), "rel", "ws"));

  const std::string abs = tmp_ / "chosen";
  platform::SetEnv("KORVEX_WORKSPACE", abs + platform::kPathSeparator);
  EXPECT_EQ(mustResolve(), abs);

  // The default root is not even computed.
  defaultRootFn = [] { return er::Result<std::string>(std::unexpected(er::Error::Message("must not be called"))); };
  EXPECT_EQ(mustResolve(), abs);
}

TEST_F(WorkspaceRootTest, PointerFileNamesAnotherRoot) {
  const std::string chosen = tmp_ / "my work";
  // Covers three tolerances at once: the key matches in any case, outer blanks are trimmed, and
  // the trailing separator and dot are cleaned away.
  writePointerRoot("  " + chosen + platform::kPathSeparator + ".  ", "ROOT");
  auto p = readPointer(defaultRootPath());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->found);
  EXPECT_EQ(p->root, chosen);
  EXPECT_EQ(mustResolve(), chosen);

  // A relative root counts from the current directory, not from the directory of the pointer file.
  writePointerRoot("relative/dir");
  EXPECT_EQ(mustResolve(), base::path::Join(cwd(), "relative", "dir"));
}

TEST_F(WorkspaceRootTest, PointerFileThatAddsNothing) {
  // The default root in capitals counts as the same directory, so the result must keep the
  // default's own spelling and not the one in the file.
  std::string upper = defaultRootPath();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* json : {R"({"root": null})", R"({})", "null"}) {
    SCOPED_TRACE(json);
    writePointer(json);
    EXPECT_EQ(mustResolve(), defaultRootPath());
  }
  const std::string sep(1, platform::kPathSeparator);
  for (const std::string& root :
       {std::string(" \t "), upper, defaultRootPath() + sep + sep, " " + defaultRootPath() + sep + "." + sep}) {
    SCOPED_TRACE(root);
    writePointerRoot(root);
    auto p = readPointer(defaultRootPath());
    ASSERT_TRUE(p) << p.error().Text();
    // A pointer that is blank or leads back to the default root is reported as not found, not as
    // an error.
    EXPECT_FALSE(p->found);
    EXPECT_EQ(mustResolve(), defaultRootPath());
  }
}

TEST_F(WorkspaceRootTest, BrokenPointerFileIsAnError) {
  writePointer("{\"root\": ");
  auto r = ResolveRoot();
  ASSERT_FALSE(r);
  // With position 0, rfind can match only at the start, so this is a prefix check.
  EXPECT_EQ(r.error().Text().rfind("json: ", 0), 0u) << r.error().Text();

  // Valid JSON of the wrong shape is an error as well, whereas a null root or a null document
  // counts as no pointer.
  writePointer(R"({"root": 5})");
  ASSERT_FALSE(ResolveRoot());
  writePointer(R"(["C:\\x"])");
  ASSERT_FALSE(ResolveRoot());

  // A directory where the file should be is a read error, not "missing".
  ASSERT_TRUE(platform::RemoveAll(pointerPath(defaultRootPath())));
  // The file left by the last writePointer had to go first, since a directory cannot be made where
  // a file of that name stands.
  ASSERT_TRUE(platform::MkdirAll(pointerPath(defaultRootPath())));
  auto dir = ResolveRoot();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Sys(), nullptr) << dir.error().Text();
}

TEST_F(WorkspaceRootTest, DefaultRootFollowsAppDataThenConfigDir) {
  auto d = defaultRoot();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, defaultRootPath());

  // An empty APPDATA is treated like a missing one. UserConfigDir is asked only after this change,
  // so that both lookups see the same environment.
  platform::SetEnv("APPDATA", "");
  auto config = platform::UserConfigDir();
  ASSERT_TRUE(config) << config.error().Text();
  auto fromConfig = defaultRoot();
  ASSERT_TRUE(fromConfig) << fromConfig.error().Text();
  EXPECT_EQ(*fromConfig, base::path::Join(*config, "Korvex"));
}

TEST_F(WorkspaceRootTest, NoConfigDir) {
  if (platform::kWindowsPaths) GTEST_SKIP() << "the known folder is always there on Windows";
  Set("APPDATA", std::nullopt);
  // This and HOME are not saved by SetUp, so they must go through Set to be restored for later
  // tests.
  Set("XDG_CONFIG_HOME", std::nullopt);
  Set("HOME", std::nullopt);
  auto r = ResolveRoot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("workspace: no config dir: ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Sys(), nullptr) << "the underlying error stays attached";
}

TEST_F(WorkspaceRootTest, SubstitutedDefaultRoot) {
  const std::string other = tmp_ / "substitute";
  // Captured by copy, since the function stays in the global until TearDown, when the locals of
  // this test are gone. The pointer file is then looked for under the substitute.
  defaultRootFn = [other] { return er::Result<std::string>(other); };
  EXPECT_EQ(mustResolve(), other);
  ktest::writeFile(pointerPath(other), R"({"root": "x"})");
  EXPECT_EQ(mustResolve(), base::path::Join(cwd(), "x"));

  defaultRootFn = [] { return er::Result<std::string>(std::unexpected(er::New("test.noRoot"))); };
  auto r = ResolveRoot();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is("test.noRoot"));
}

TEST(WorkspacePaths, MetaDirAndPointerPath) {
  const std::string sep(1, platform::kPathSeparator);
  const std::string root = sep + "home" + sep + "u" + sep + "Korvex";
  EXPECT_EQ(MetaDir(root), root + sep + ".korvex");
  EXPECT_EQ(MetaDir(root + sep), MetaDir(root));
  // The path is cleaned before the name is added: "/./x/.." after the root cancels out.
  EXPECT_EQ(MetaDir(root + sep + "." + sep + "x" + sep + ".."), MetaDir(root));
  EXPECT_EQ(pointerPath(root), root + sep + ".korvex" + sep + "workspace.json");
  EXPECT_EQ(clean(""), ".");
}

// Paths match when they are equal after cleaning and simple case folding, which maps one character
// to one character. That is why ß never equals "ss", and why an empty path equals ".".
TEST(WorkspacePaths, SamePath) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The literal with ß is split because the e after it would otherwise be read as a further digit
  // of the hex escape.
  const std::vector<Case> table = {
      {"/a/b", "/a/b", true},
      {"/a/b/", "/a//b", true},
      {"/a/./b/c/..", "/a/b", true},
      {"/Users/Me/Korvex", "/users/me/KORVEX", true},
      {"/\xc3\x84rger", "/\xc3\xa4RGER", true},                          // Ä / ä
      {"/\xd0\x9f\xd1\x80\xd0\xb8", "/\xd0\xbf\xd0\xa0\xd0\x98", true},  // Cyrillic При / пРИ
      {"/k", "/\xe2\x84\xaa", true},                                     // Kelvin sign folds to k
      {"/a/b", "/a/c", false},
      {"/a/b", "/a/b/c", false},
      {"/stra\xc3\x9f"
       "e",
       "/strasse", false},  // simple folding keeps ß
      {"", ".", true},
  };
  for (const Case& c : table) {
    EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // Asked both ways round, as the answer must not depend on the order of the arguments.
    EXPECT_EQ(SamePath(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace workspace
