/*
 * Checks path operations on text under two rule sets, base::path::Posix and base::path::Windows.
 * The rule set is a template parameter of the shared runners, so both are tested whatever the
 * platform; the last test covers the free functions, whose rules follow kWindowsPaths. The paths
 * are made up and the expected results are literals or built from them, so nothing depends on
 * existing files or on the current directory. For Rel, one common table serves both rule sets,
 * with separators converted for Windows.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace path = base::path;

// One path run through every single-path operation.
struct PathCase {
  const char* in;
  const char* clean;
  const char* dir;
  const char* base;
  const char* ext;
  bool abs;
  // Under Windows rules the volume comes back with backslashes even if the input has slashes,
  // while splitDir keeps the separators as written.
  const char* volume;
  const char* splitDir;  // Split's file part is the rest of the input
};

template <class R>
void runTable(const std::vector<PathCase>& table) {
  for (const PathCase& c : table) {
    // Names the input in each failure below, since the checks themselves compare only results.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(R::Clean(c.in), c.clean);
    EXPECT_EQ(R::Dir(c.in), c.dir);
    EXPECT_EQ(R::Base(c.in), c.base);
    EXPECT_EQ(R::Ext(c.in), c.ext);
    EXPECT_EQ(R::IsAbs(c.in), c.abs);
    EXPECT_EQ(R::VolumeName(c.in), c.volume);
    const path::SplitResult s = R::Split(c.in);
    EXPECT_EQ(s.dir, c.splitDir);
    // Split drops and rewrites nothing: joined again, its two parts give the input. This also
    // checks the file part, which has no column of its own.
    EXPECT_EQ(s.dir + s.file, c.in);
    // Cleaning is idempotent.
    EXPECT_EQ(R::Clean(R::Clean(c.in)), c.clean);
  }
}

TEST(BasePath, PosixRules) {
  // A ".." cancels the element before it. In "abc/def/../../.." two of them use up def and abc and
  // the third remains, giving ".."; in a rooted path the surplus is dropped, so "/../abc" is
  // "/abc". Ext starts at the last dot of the last element, which makes ".x" all extension and
  // leaves "a.dir/b" without one.
  runTable<path::Posix>({
      // in                      clean            dir          base      ext     abs    vol  splitDir
      {"", ".", ".", ".", "", false, "", ""},
      {".", ".", ".", ".", ".", false, "", ""},
      {"..", "..", ".", "..", ".", false, "", ""},
      {"/", "/", "/", "/", "", true, "", "/"},
      {"////", "/", "/", "/", "", true, "", "////"},
      {"abc", "abc", ".", "abc", "", false, "", ""},
      {"abc/", "abc", "abc", "abc", "", false, "", "abc/"},
      {"a/b/c.x", "a/b/c.x", "a/b", "c.x", ".x", false, "", "a/b/"},
      {"a/b/.x", "a/b/.x", "a/b", ".x", ".x", false, "", "a/b/"},
      {"a.dir/b", "a.dir/b", "a.dir", "b", "", false, "", "a.dir/"},
      {"a.dir\\b", "a.dir\\b", ".", "a.dir\\b", ".dir\\b", false, "", ""},  // '\' is a plain byte
      {"abc//def//ghi", "abc/def/ghi", "abc/def", "ghi", "", false, "", "abc//def//"},
      {"/./abc/def", "/abc/def", "/abc", "def", "", true, "", "/./abc/"},
      {"abc/def/../../..", "..", ".", "..", ".", false, "", "abc/def/../../"},
      {"/abc/def/../../..", "/", "/", "..", ".", true, "", "/abc/def/../../"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno", "../..", "mno", "", false, "",
       "abc/def/../../../ghi/jkl/../../../"},
      {"/../abc", "/abc", "/", "abc", "", true, "", "/../"},
      {"abc/./../def", "def", ".", "def", "", false, "", "abc/./../"},
      {"a/../b:/../../c", "../c", "..", "c", "", false, "", "a/../b:/../../"},
      {"c:\\x", "c:\\x", ".", "c:\\x", "", false, "", ""},
      {"/home/用户/文件.txt", "/home/用户/文件.txt", "/home/用户", "文件.txt", ".txt", true, "", "/home/用户/"},
  });
}

TEST(BasePath, WindowsRules) {
  // A path is absolute here only with both a volume and a root: "c:" and "c:a\b" depend on the
  // drive's current directory, and "\Windows" on the current drive. The host and share of a UNC
  // path form the volume, and ".." cannot climb out of it. In "\\host\share\foo\..\..\..\..\bar"
  // the first ".." removes foo and the other three are dropped, leaving "\\host\share\bar".
  runTable<path::Windows>({
      // in                      clean            dir          base      ext     abs    vol  splitDir
      {"", ".", ".", ".", "", false, "", ""},
      {"c:", "c:.", "c:.", "\\", "", false, "c:", "c:"},
      {"c:.", "c:.", "c:.", ".", ".", false, "c:", "c:"},
      {"c:\\", "c:\\", "c:\\", "\\", "", true, "c:", "c:\\"},
      {"c:/a/b", "c:\\a\\b", "c:\\a", "b", "", true, "c:", "c:/a/"},
      {"c:a\\b", "c:a\\b", "c:a", "b", "", false, "c:", "c:a\\"},
      {"C:\\Program Files\\Korvex\\update.exe", "C:\\Program Files\\Korvex\\update.exe", "C:\\Program Files\\Korvex",
       "update.exe", ".exe", true, "C:", "C:\\Program Files\\Korvex\\"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def", "c:..\\..", "def", "", false,
       "c:", "c:abc\\..\\..\\.\\.\\..\\"},
      {"c:\\abc\\def\\..\\..", "c:\\", "c:\\abc", "..", ".", true, "c:", "c:\\abc\\def\\..\\"},
      {"c:\\..\\abc", "c:\\abc", "c:\\", "abc", "", true, "c:", "c:\\..\\"},
      {"c:\\b:\\..\\..\\..\\d", "c:\\d", "c:\\", "d", "", true, "c:", "c:\\b:\\..\\..\\..\\"},
      {"\\", "\\", "\\", "\\", "", false, "", "\\"},
      {"/", "\\", "\\", "\\", "", false, "", "/"},
      {"\\Windows", "\\Windows", "\\", "Windows", "", false, "", "\\"},
      {"a/b\\c.d/e", "a\\b\\c.d\\e", "a\\b\\c.d", "e", "", false, "", "a/b\\c.d/"},
      {"\\\\host\\share", "\\\\host\\share", "\\\\host\\share", "\\", "", true, "\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\\\host\\share\\", "\\\\host\\share\\", "\\", "", true, "\\\\host\\share",
       "\\\\host\\share\\"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz", "\\\\host\\share\\", "baz", "", true, "\\\\host\\share",
       "//host/share/foo/../"},
      {"\\\\host\\share\\foo\\..\\..\\..\\..\\bar", "\\\\host\\share\\bar", "\\\\host\\share\\", "bar", "", true,
       "\\\\host\\share", "\\\\host\\share\\foo\\..\\..\\..\\..\\"},
      {"\\\\i\\..\\c$", "\\\\i\\..\\c$", "\\\\i\\..\\", "c$", "", true, "\\\\i\\..", "\\\\i\\..\\"},
      {"//abc//", "\\\\abc\\\\", "\\\\abc\\\\", "\\", "", true, "\\\\abc\\", "//abc//"},
      {"///abc", "\\\\\\abc", "\\\\\\abc", "\\", "", true, "\\\\\\abc", "///abc"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\", "\\\\?\\C:\\", "\\", "", true, "\\\\?\\C:", "\\\\?\\C:\\"},
      {"\\\\?\\C:\\a\\..\\..\\b", "\\\\?\\C:\\b", "\\\\?\\C:\\", "b", "", true, "\\\\?\\C:", "\\\\?\\C:\\a\\..\\..\\"},
      // Dir cleans what follows the volume on its own, and there a doubled separator
      // starts a UNC name: the separators stay.
      {"\\\\.\\C:\\\\\\\\a", "\\\\.\\C:\\a", "\\\\.\\C:\\\\\\\\", "a", "", true, "\\\\.\\C:", "\\\\.\\C:\\\\\\\\"},
      {"//./UNC/host/share/a", "\\\\.\\UNC\\host\\share\\a", "\\\\.\\UNC\\host\\share\\", "a", "", true,
       "\\\\.\\UNC\\host\\share", "//./UNC/host/share/"},
      {"\\??\\c:\\x", "\\??\\c:\\x", "\\??\\c:\\", "x", "", true, "\\??\\c:", "\\??\\c:\\"},
      // Cleaning must not turn a relative element with a colon into a drive...
      {"a/../c:", ".\\c:", ".", "c:", "", false, "", "a/../"},
      {"a/../c:/a", ".\\c:\\a", ".\\c:", "a", "", false, "", "a/../c:/"},
      {"a/../../c:", "..\\c:", "..", "c:", "", false, "", "a/../../"},
      {"foo:bar", "foo:bar", ".", "foo:bar", "", false, "", ""},
      // ...nor a rooted path into the device prefix \??\.
      {"/a/../?\?/a", "\\.\\??\\a", "\\.\\??", "a", "", false, "", "/a/../?\?/"},
      {"c:\\用户\\文件.txt", "c:\\用户\\文件.txt", "c:\\用户", "文件.txt", ".txt", true, "c:", "c:\\用户\\"},
  });
}

TEST(BasePath, VolumeNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"c:/foo/bar", "c:"},
      {"2:", "2:"},
      {"\\\\\\host\\share", "\\\\\\host"},
      {"\\\\host", "\\\\host"},
      {"//host/", "\\\\host\\"},
      {"//host/share//foo///bar", "\\\\host\\share"},
      {"//.", "\\\\."},
      {"//./", "\\\\.\\"},
      {"//./NUL", "\\\\.\\NUL"},
      {"//?/NUL", "\\\\?\\NUL"},
      {"/?\?/NUL", "\\??\\NUL"},
      {"//./C:/a/b/c", "\\\\.\\C:"},
      {"//./UNC/host", "\\\\.\\UNC\\host"},
      {"//./unc/host/share/a", "\\\\.\\unc\\host\\share"},  // the UNC prefix ignores case
      {"//./UNC", "\\\\.\\UNC"},
      {"//.x/y/z", "\\\\.x\\y"},  // not a device path: a UNC host ".x"
  };
  for (const Case& c : cases) EXPECT_EQ(path::Windows::VolumeName(c.in), c.want) << c.in;
}

TEST(BasePath, IsAbsWindowsDevicePaths) {
  EXPECT_TRUE(path::Windows::IsAbs("\\\\?\\a\\b\\c"));
  EXPECT_TRUE(path::Windows::IsAbs("\\??\\a\\b\\c"));
  // What follows the volume "c:" is another colon, not a separator. In the next line there is no
  // colon, so "c" is an ordinary name.
  EXPECT_FALSE(path::Windows::IsAbs("c::"));
  EXPECT_FALSE(path::Windows::IsAbs("c\\"));
}

struct JoinCase {
  // Views are enough, because the rows are built from string literals, which outlive the table.
  std::vector<std::string_view> elems;
  const char* want;
};

template <class R>
std::string joinAll(const std::vector<std::string_view>& e) {
  // A braced argument list has its length fixed at compile time, so each size needs a call of its
  // own. The last branch passes exactly four elements; a longer row in a table would be cut off
  // there.
  switch (e.size()) {
    case 0:
      return R::Join({});
    case 1:
      return R::Join({e[0]});
    case 2:
      return R::Join({e[0], e[1]});
    case 3:
      return R::Join({e[0], e[1], e[2]});
    default:
      return R::Join({e[0], e[1], e[2], e[3]});
  }
}

TEST(BasePath, JoinPosix) {
  // Empty elements are skipped, and when none remain the result is "", not the "." that Clean
  // gives for an empty path. The joined text is cleaned, so "a" with "../b" yields "b".
  const JoinCase cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"/"}, "/"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", ""}, "/"},
      {{"a/", "b"}, "a/b"},
      {{"a", "", "b"}, "a/b"},
      {{"a", "/b"}, "a/b"},
      {{"a", "../b"}, "b"},
      {{"/", "..", "x"}, "/x"},
  };
  for (const JoinCase& c : cases) EXPECT_EQ(joinAll<path::Posix>(c.elems), c.want) << c.want;
}

TEST(BasePath, JoinWindows) {
  // No separator is put after a bare drive, since "C:\a" would name a different place than "C:a".
  // The row with "y:" shows the cleaning: in a:\b\c\x\..\y:\..\..\z the ".." elements remove x, y:
  // and c in turn, which leaves a:\b\z.
  const JoinCase cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"directory", "file"}, "directory\\file"},
      {{"C:\\Windows\\", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\Windows\\", ""}, "C:\\Windows"},
      {{"C:\\", "Windows"}, "C:\\Windows"},
      {{"C:", "a"}, "C:a"},  // stays relative to the drive's current directory
      {{"C:", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", "\\a"}, "C:\\a"},
      {{"C:.", "a"}, "C:a"},
      {{"C:a", "b", "d"}, "C:a\\b\\d"},
      {{"\\\\host\\share", "foo"}, "\\\\host\\share\\foo"},
      {{"//host/share", "foo/bar"}, "\\\\host\\share\\foo\\bar"},
      {{"\\", ""}, "\\"},
      {{"\\", "a", "b"}, "\\a\\b"},
      {{"\\", "\\\\a\\b", "c"}, "\\a\\b\\c"},  // no UNC path out of non-UNC elements
      {{"\\\\", "a", "b"}, "\\\\a\\b"},
      {{"a:\\b\\c", "x\\..\\y:\\..\\..\\z"}, "a:\\b\\z"},
      {{"\\", "??\\a"}, "\\.\\??\\a"},
      {{"a", "", "b"}, "a\\b"},
  };
  for (const JoinCase& c : cases) EXPECT_EQ(joinAll<path::Windows>(c.elems), c.want) << c.want;
  // The variadic form takes strings of any kind.
  const std::string dir = "C:\\Korvex";
  // A std::string, a literal and a string_view in a single call.
  EXPECT_EQ(path::Windows::Join(dir, "log", std::string_view("update.log")), "C:\\Korvex\\log\\update.log");
}

// Rel, with "err" where no relative path exists. Written with '/'; under Windows rules
// the expected result uses '\\'.
struct RelCase {
  const char* base;
  const char* targ;
  const char* want;
};

// Paths are compared by whole elements: "cd" is a prefix of "cde" but no match, hence "../cde".
// From "a/b/c" to "a/c/d" only a is shared, so two steps lead up and c/d follows. A name such as
// "..x" is ordinary and must not be taken for "..". The last rows fail because the text does not
// tell which directory a ".." left, or because only one side is rooted.
const RelCase kRelCommon[] = {
    {"a/b", "a/b", "."},
    {"a/b/.", "a/b", "."},
    {"a/b", "a/b/.", "."},
    {"./a/b", "a/b", "."},
    {"a/b", "./a/b", "."},
    {"ab/cd", "ab/cde", "../cde"},
    {"ab/cd", "ab/c", "../c"},
    {"a/b", "a/b/c/d", "c/d"},
    {"a/b", "a/b/../c", "../c"},
    {"a/b/../c", "a/b", "../b"},
    {"a/b/c", "a/c/d", "../../c/d"},
    {"a/b", "c/d", "../../c/d"},
    {"a/b/c/d", "a/b", "../.."},
    {"a/b/c/d/", "a/b/", "../.."},
    {"../../a/b", "../../a/b/c/d", "c/d"},
    {"/a/b", "/a/b/.", "."},
    {"/ab/cd", "/ab/cde", "../cde"},
    {"/a/b", "/a/b/../c", "../c"},
    {"/a/b/c", "/a/c/d", "../../c/d"},
    {"/a/b/c/d/", "/a/b", "../.."},
    {"/../../a/b", "/../../a/b/c/d", "c/d"},
    {"/a", "/", ".."},
    {"/", "/a/b", "a/b"},
    {".", "a/b", "a/b"},
    {".", "..", ".."},
    {".", "..x", "..x"},
    {"/dest", "/x", "../x"},
    {"/dest", "/dest/..config", "..config"},
    // Not lexically possible.
    {"..", ".", "err"},
    {"..", "a", "err"},
    {"../..", "..", "err"},
    {"a", "/a", "err"},
    {"/a", "a", "err"},
};

// Turns a missing result into the tables' "err", so a single string comparison covers both
// outcomes. No row may expect a real path of that name.
std::string relText(const std::optional<std::string>& r) { return r ? *r : std::string("err"); }

// Works on its own copy, so the table rows stay unchanged; "err" has no slash and passes through
// as it is.
std::string backslashed(std::string s) {
  for (char& c : s) c = c == '/' ? '\\' : c;
  return s;
}

TEST(BasePath, RelPosix) {
  for (const RelCase& c : kRelCommon) {
    EXPECT_EQ(relText(path::Posix::Rel(c.base, c.targ)), c.want) << c.base << " -> " << c.targ;
  }
  // Letter case and backslashes are plain bytes here.
  EXPECT_EQ(relText(path::Posix::Rel("/A", "/a/b")), "../a/b");
  // The target is one element whose name contains backslashes, and the dots inside it are not
  // resolved.
  EXPECT_EQ(relText(path::Posix::Rel("/d", "/d/a\\..\\..\\x")), "a\\..\\..\\x");
}

TEST(BasePath, RelWindows) {
  for (const RelCase& c : kRelCommon) {
    EXPECT_EQ(relText(path::Windows::Rel(c.base, c.targ)), backslashed(c.want)) << c.base << " -> " << c.targ;
    // Base and target now use different separators, which must not affect the match.
    EXPECT_EQ(relText(path::Windows::Rel(backslashed(c.base), c.targ)), backslashed(c.want)) << c.base;
  }
  // Volumes and elements match without regard to letter case, as "C:\Projects" and
  // "c:\projects\src" show with the result "src". Paths on different drives or shares have no
  // relative path between them.
  const RelCase cases[] = {
      {"C:a\\b\\c", "C:a/b/d", "..\\d"},
      {"C:\\", "D:\\", "err"},
      {"C:", "D:", "err"},
      {"C:\\Projects", "c:\\projects\\src", "src"},
      {"C:\\Projects", "c:\\projects", "."},
      {"C:\\Projects\\a\\..", "c:\\projects", "."},
      {"\\\\host\\share", "\\\\host\\share\\file.txt", "file.txt"},
      {"\\\\host\\share", "\\\\HOST\\Share\\x\\y", "x\\y"},
      {"\\\\host\\share", "\\\\other\\share\\x", "err"},
      {"C:\\d\\\xc3\x84rger", "c:\\D\\\xc3\xa4RGER\\x", "x"},  // case folded beyond ASCII
      {"C:\\d", "C:\\d\\C:\\x", "C:\\x"},                      // a drive inside a path is just an element
      {"C:\\d", "C:\\e", "..\\e"},
  };
  for (const RelCase& c : cases) {
    EXPECT_EQ(relText(path::Windows::Rel(c.base, c.targ)), c.want) << c.base << " -> " << c.targ;
  }
}

TEST(BasePath, PlatformRulesFollowTheBackend) {
  const char* in = "a/b/../c/";
  // An ordinary if, so both branches are compiled on each platform and only the fitting one runs.
  if (path::kWindowsPaths) {
    EXPECT_EQ(path::Clean(in), "a\\c");
    EXPECT_EQ(path::Join("x", "y"), "x\\y");
    EXPECT_EQ(path::VolumeName("c:\\x"), "c:");
    EXPECT_TRUE(path::IsAbs("c:\\x"));
  } else {
    EXPECT_EQ(path::Clean(in), "a/c");
    EXPECT_EQ(path::Join("x", "y"), "x/y");
    EXPECT_EQ(path::VolumeName("c:\\x"), "");
    EXPECT_TRUE(path::IsAbs("/x"));
  }
  // The trailing separator makes the last element empty, so Dir keeps c, while Base on the next
  // line ignores that separator. Expected paths go through Clean here to get the platform's own
  // separator.
  EXPECT_EQ(path::Dir(in), path::Clean("a/b/../c"));
  EXPECT_EQ(path::Base(in), "c");
  EXPECT_EQ(path::Ext("x.tar.gz"), ".gz");
  EXPECT_EQ(path::Split("a/b").file, "b");
  // From "/x/y" to "/x/z" is one step up and then z.
  EXPECT_EQ(path::Rel(path::Clean("/x/y"), path::Join("/x", "z")), path::Clean("../z"));
}

}  // namespace
