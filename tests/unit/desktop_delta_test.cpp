// Delta packages: the patch applier, the listing, and ApplyDelta over packages made here by hand. The round
// trip through korvex-release delta is tests/e2e/release_archives.py.
#include "desktop/delta/delta_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "error_matchers.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "test_util.h"

namespace {

using desktop::delta::ApplyPatch;
using desktop::delta::ParseListing;
using Json = base::json::Value;
using ktest::Succeeded;
using ktest::ZipItem;

// The error's text, or "" for none.
std::string textOf(const er::Error& e) { return e ? e.Text() : std::string(); }

// ---- the patch applier ----

struct Rec {
  std::int64_t seek;
  std::uint64_t add, copy;
};

void put64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string control(const std::vector<Rec>& records) {
  std::string s;
  for (const Rec& r : records) {
    put64(s, static_cast<std::uint64_t>(r.seek));
    put64(s, r.add);
    put64(s, r.copy);
  }
  return s;
}

// A stream over bytes that hands them out in pieces of at most step, as an entry reader may.
class MemStream final : public desktop::delta::Stream {
 public:
  explicit MemStream(std::string data, std::size_t step = 1 << 20) : data_(std::move(data)), step_(step) {}
  er::Result<std::size_t> Read(char* buf, std::size_t size) override {
    const std::size_t n = std::min({size, data_.size() - at_, step_});
    std::copy_n(data_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t at_ = 0, step_;
};

struct PatchCase {
  const char* what;
  std::string base;
  std::string control, diff, extra;
  std::uint64_t size;
  std::string want;  // the result, or the error's text
};

er::Result<std::string> patch(const PatchCase& c, std::size_t step = 1 << 20) {
  auto base = desktop::zip::MemorySource(c.base);
  MemStream ctl(c.control, step), diff(c.diff, step), extra(c.extra, step);
  std::string out;
  er::Error err = ApplyPatch(*base, {ctl, diff, extra}, c.size, [&](std::string_view chunk) {
    EXPECT_LE(chunk.size(), desktop::delta::kPatchChunk);
    out += chunk;
    return er::Error();
  });
  if (err) return std::unexpected(err);
  return out;
}

TEST(DesktopDeltaPatch, RebuildsFilesFromTheBaseAndTheStreams) {
  const std::string noise = [] {
    std::string s(200 * 1024, '\0');
    std::uint32_t x = 7;
    for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return s;
  }();
  std::string plusOne(noise.size(), '\1');
  std::string noisePlusOne = noise;
  for (char& c : noisePlusOne) c = static_cast<char>(c + 1);
  const PatchCase cases[] = {
      {"an empty file needs no records", "abc", "", "", "", 0, ""},
      {"the base copied", "hello", control({{0, 5, 0}}), std::string(5, '\0'), "", 5, "hello"},
      {"diff bytes are added", "hello", control({{0, 5, 0}}), std::string("\x01\0\0\0\x02", 5), "", 5, "iellq"},
      {"the sum wraps at 256", "\xff\x80", control({{0, 2, 0}}), "\x02\x80", "", 2, std::string("\x01\0", 2)},
      {"extra bytes alone", "", control({{0, 0, 3}}), "", "new", 3, "new"},
      {"bytes inserted between two runs", "hello world", control({{0, 6, 6}, {0, 5, 0}}), std::string(11, '\0'),
       "brave ", 17, "hello brave world"},
      {"a seek back repeats the base", "abc", control({{0, 3, 0}, {-3, 3, 0}}), std::string(6, '\0'), "", 6, "abcabc"},
      {"a seek forward skips", "abcdef", control({{0, 2, 1}, {2, 2, 0}}), std::string(4, '\0'), "X", 5, "abXef"},
      {"the first record may start anywhere", "abcdef", control({{3, 3, 0}}), std::string(3, '\0'), "", 3, "def"},
      {"a seek may reach the base's end", "abc", control({{3, 0, 2}}), "", "xy", 2, "xy"},
      {"chunks of 64 KiB", noise, control({{0, noise.size(), 4}}), plusOne, "tail", noise.size() + 4,
       noisePlusOne + "tail"},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t step : {std::size_t{1} << 20, std::size_t{7}}) {
      auto got = patch(c, step);
      ASSERT_THAT(got, Succeeded());
      EXPECT_TRUE(*got == c.want) << got->size() << " bytes";
    }
  }
}

TEST(DesktopDeltaPatch, RefusesBrokenPatches) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMostNegative = std::numeric_limits<std::int64_t>::min();
  const std::string z3(3, '\0');
  const PatchCase cases[] = {
      {"no records for a file", "abc", "", "", "", 3, "patch: the control stream ends early"},
      {"half a record", "abc", control({{0, 3, 0}}).substr(0, 20), z3, "", 3, "the control stream ends early"},
      {"a record that writes nothing", "abc", control({{1, 0, 0}, {0, 3, 0}}), z3, "", 3,
       "the control record at output byte 0 writes nothing"},
      {"adding past the file's end", "abcdef", control({{0, 5, 0}}), std::string(5, '\0'), "", 3,
       "writes past the end of the file's 3 bytes"},
      {"copying past the file's end", "abc", control({{0, 1, 5}}), std::string(1, '\0'), "12345", 3,
       "at output byte 0 writes past the end of the file's 3 bytes"},
      {"lengths that overflow", "abc", control({{0, 1, kMax}}), std::string(1, '\0'), "", 3, "writes past the end"},
      {"reading past the base", "ab", control({{0, 3, 0}}), z3, "", 3, "reads past the end of the base's 2 bytes"},
      {"reading past the base after a seek", "abcd", control({{0, 1, 0}, {2, 2, 0}}), z3, "", 3,
       "the control record at output byte 1 reads past the end of the base's 4 bytes"},
      {"seeking before the start", "abc", control({{0, 1, 0}, {-2, 1, 0}}), std::string(2, '\0'), "", 2,
       "the control record at output byte 1 seeks outside the base"},
      {"seeking past the end", "abc", control({{4, 1, 0}}), std::string(1, '\0'), "", 1,
       "at output byte 0 seeks outside the base"},
      {"the most negative seek", "abc", control({{0, 1, 0}, {kMostNegative, 1, 0}}), std::string(2, '\0'), "", 2,
       "seeks outside the base"},
      {"the diff stream ends early", "abc", control({{0, 3, 0}}), std::string(2, '\0'), "", 3,
       "the diff stream ends early"},
      {"the extra stream ends early", "abc", control({{0, 0, 3}}), "", "12", 3, "the extra stream ends early"},
      {"a record after the end", "abc", control({{0, 3, 0}, {0, 0, 1}}), z3, "x", 3,
       "the control stream holds more than the file needs"},
      {"diff bytes left over", "abc", control({{0, 3, 0}}), std::string(4, '\0'), "", 3,
       "the diff stream holds more than the file needs"},
      {"extra bytes left over", "abc", control({{0, 3, 0}}), z3, "x", 3,
       "the extra stream holds more than the file needs"},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = patch(c);
    ASSERT_FALSE(got) << "rebuilt " << got->size() << " bytes";
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
}

TEST(DesktopDeltaPatch, SinkAndStreamErrorsComeBackUnchanged) {
  auto base = desktop::zip::MemorySource("abc");
  MemStream ctl(control({{0, 3, 0}})), diff(std::string(3, '\0')), extra("");
  const er::Error full = er::Error::Message("disk full");
  EXPECT_TRUE(ApplyPatch(*base, {ctl, diff, extra}, 3, [&](std::string_view) { return full; }).SameAs(full));

  class Failing final : public desktop::delta::Stream {
   public:
    er::Result<std::size_t> Read(char*, std::size_t) override { return std::unexpected(er::Error::Message("crc")); }
  } failing;
  MemStream diff2(std::string(3, '\0')), extra2("");
  EXPECT_EQ(textOf(ApplyPatch(*base, {failing, diff2, extra2}, 3, [](std::string_view) { return er::Error(); })),
            "crc");
}

// korvex-delta-2: the values as varints in streams of their own, shared by the files in turn.
std::string varints(const std::vector<std::uint64_t>& values) {
  std::string s;
  for (std::uint64_t v : values) {
    for (; v >= 0x80; v >>= 7) s += static_cast<char>((v & 0x7f) | 0x80);
    s += static_cast<char>(v);
  }
  return s;
}

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

struct CompactCase {
  const char* what;
  std::string seek, add, copy, diff, extra;
  std::vector<std::uint64_t> sizes;  // the files, each from the base "hello world"
  std::vector<std::string> want;     // the files, when they are made
  const char* error = "";            // else part of the error's text
};

TEST(DesktopDeltaPatch, CompactStreamsRebuildFilesInTurn) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string z5(5, '\0');
  const CompactCase cases[] = {
      {"two files, the second starting where the first ended",
       varints({0, zigzag(6), zigzag(-11)}),
       varints({5, 5, 5}),
       varints({1, 0, 0}),
       std::string(15, '\0'),
       "!",
       {6, 10},
       {"hello!", "worldhello"}},
      {"a negative seek and diff bytes",
       varints({zigzag(6), zigzag(-11)}),
       varints({5, 1}),
       varints({0, 0}),
       std::string("\0\0\0\0\x01\x01", 6),
       "",
       {6},
       {"worlei"}},
      {"a number longer than 64 bits",
       std::string(9, '\xff') + "\x02",
       varints({5}),
       varints({0}),
       z5,
       "",
       {5},
       {},
       "the seek stream holds a number beyond 64 bits"},
      {"the largest number is read",
       varints({0}),
       varints({5}),
       varints({kMax}),
       z5,
       "",
       {5},
       {},
       "writes past the end of the file's 5 bytes"},
      {"a cut-off number", varints({0}), "\x85", varints({0}), z5, "", {5}, {}, "the add stream ends early"},
      {"records left after the last file",
       varints({0, 0}),
       varints({5, 1}),
       varints({0, 0}),
       z5 + "\0",
       "",
       {5},
       {},
       "the seek stream holds more than the files need"},
      {"extra bytes left after the last file",
       varints({0}),
       varints({5}),
       varints({0}),
       z5,
       "x",
       {5},
       {},
       "the extra stream holds more than the files need"},
  };
  for (const CompactCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto base = desktop::zip::MemorySource("hello world");
    MemStream seek(c.seek, 3), add(c.add, 3), copy(c.copy, 3), diff(c.diff, 3), extra(c.extra, 3);
    desktop::delta::CompactPatcher patcher({seek, add, copy, diff, extra});
    std::vector<std::string> got;
    er::Error err;
    for (std::uint64_t size : c.sizes) {
      got.emplace_back();
      err = patcher.Apply(*base, size, [&](std::string_view chunk) {
        got.back() += chunk;
        return er::Error();
      });
      if (err) break;
    }
    if (!err) err = patcher.Finish();
    if (*c.error == '\0') {
      EXPECT_EQ(textOf(err), "");
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_NE(textOf(err).find(c.error), std::string::npos) << textOf(err);
    }
  }
}

// ---- the listing ----

const std::string kArchiveSha = std::string(64, 'a');
const std::string kShaB = std::string(64, 'b');

Json validListing() {
  return Json{
      {"Format", "korvex-delta-1"},
      {"From", "1.0.0"},
      {"Sha256", kArchiveSha},
      {"Size", 1234},
      {"Dirs", Json::array({"empty", "deep/er/empty"})},
      {"Files",
       Json::array({
           {{"Path", "a.txt"},
            {"Size", 1},
            {"Sha256", kShaB},
            {"Mode", 420},
            {"Op", "unchanged"},
            {"Base", "old/a.txt"}},
           {{"Path", "bin/app.exe"},
            {"Size", 10},
            {"Sha256", kShaB},
            {"Mode", 493},
            {"Op", "patched"},
            {"Base", "bin/app.exe"},
            {"BaseSize", 9},
            {"BaseSha256", kArchiveSha}},
           {{"Path", "\xe6\x95\xb0\xe6\x8d\xae/new.bin"}, {"Size", 0}, {"Sha256", kShaB}, {"Mode", 0}, {"Op", "new"}},
       })},
  };
}

TEST(DesktopDeltaListing, ReadsEveryKindOfFile) {
  auto l = ParseListing(validListing().dump());
  ASSERT_THAT(l, Succeeded());
  EXPECT_EQ(l->from, "1.0.0");
  EXPECT_EQ(l->sha256, kArchiveSha);
  EXPECT_EQ(l->size, 1234u);
  EXPECT_EQ(l->dirs, (std::vector<std::string>{"empty", "deep/er/empty"}));
  ASSERT_EQ(l->files.size(), 3u);
  EXPECT_EQ(l->files[0].op, desktop::delta::Op::Unchanged);
  EXPECT_EQ(l->files[0].base, "old/a.txt");
  EXPECT_EQ(l->files[1].op, desktop::delta::Op::Patched);
  EXPECT_EQ(l->files[1].mode, 0755u);
  EXPECT_EQ(l->files[1].baseSize, 9u);
  EXPECT_EQ(l->files[1].baseSha256, kArchiveSha);
  EXPECT_EQ(l->files[2].op, desktop::delta::Op::New);
  EXPECT_EQ(l->files[2].path, "\xe6\x95\xb0\xe6\x8d\xae/new.bin");
  EXPECT_EQ(desktop::delta::NewEntryName(2), "new/2");
  EXPECT_EQ(desktop::delta::PatchEntryName(1, "diff"), "patch/1/diff");
}

TEST(DesktopDeltaListing, RefusesWhatItDoesNotSayExactly) {
  using Edit = std::function<void(Json&)>;
  auto setPath = [](int i, const char* p) { return Edit([=](Json& j) { j["Files"][i]["Path"] = p; }); };
  struct Case {
    const char* what;
    Edit edit;
    const char* want;
  } cases[] = {
      {"another format", [](Json& j) { j["Format"] = "korvex-delta-3"; },
       "not of the format \"korvex-delta-1\" or \"korvex-delta-2\""},
      {"a missing key", [](Json& j) { j.erase("Dirs"); }, "the listing: \"Dirs\" is missing"},
      {"an unknown key", [](Json& j) { j["Extra"] = 1; }, "unknown key \"Extra\""},
      {"a fractional size", [](Json& j) { j["Size"] = 1.5; }, "\"Size\" is not a whole number"},
      {"a negative size", [](Json& j) { j["Size"] = -1; }, "\"Size\" is not a whole number"},
      {"a size as text", [](Json& j) { j["Files"][0]["Size"] = "1"; }, "Files[0] (\"a.txt\"): \"Size\" is not a whole"},
      {"an upper-case digest", [](Json& j) { j["Sha256"] = std::string(64, 'A'); }, "\"Sha256\" is not 64 lower-case"},
      {"a short digest", [](Json& j) { j["Files"][1]["BaseSha256"] = std::string(63, 'a'); },
       "\"BaseSha256\" is not 64"},
      {"a version with a slash", [](Json& j) { j["From"] = "1/0"; }, "\"From\" is not a version"},
      {"a version with blanks", [](Json& j) { j["From"] = " 1.0.0"; }, "\"From\" is not a version"},
      {"an empty version", [](Json& j) { j["From"] = ""; }, "\"From\" is not a version"},
      {"files not a list", [](Json& j) { j["Files"] = Json::object(); }, "\"Files\" is not an array"},
      {"an unknown op", [&](Json& j) { j["Files"][0]["Op"] = "moved"; }, "Files[0]: unknown \"Op\" \"moved\""},
      {"a patch without its base digest", [&](Json& j) { j["Files"][1].erase("BaseSha256"); },
       "\"BaseSha256\" is missing"},
      {"a new file with a base", [&](Json& j) { j["Files"][2]["Base"] = "x"; }, "Files[2]: unknown key \"Base\""},
      {"a mode beyond 0777", [&](Json& j) { j["Files"][0]["Mode"] = 01000; },
       "\"Mode\" is not a whole number from 0 to 511"},
      {"a base that climbs", [&](Json& j) { j["Files"][0]["Base"] = "../a.txt"; },
       "\"Base\" is not a plain relative path"},
      {"a directory that is a file's name", [](Json& j) { j["Dirs"].push_back("a.txt"); }, "\"a.txt\" is listed twice"},
      {"a path twice", setPath(1, "a.txt"), "\"a.txt\" is listed twice"},
      {"a path twice but for letter case", setPath(1, "A.TXT"), "\"A.TXT\" is listed twice"},
      {"non-ASCII letters in another case",
       [](Json& j) {
         j["Dirs"] = {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"};
       },
       "is listed twice"},
      {"a file below a file", setPath(1, "a.txt/app.exe"), "\"a.txt\" is a file with files below it"},
      {"a directory that is not empty", [](Json& j) { j["Dirs"].push_back("bin"); },
       "\"bin\" is listed as empty but is not"},
      {"a directory below a file", [](Json& j) { j["Dirs"].push_back("a.txt/d"); }, "\"a.txt\" is a file with files"},
      {"a directory that climbs", [](Json& j) { j["Dirs"].push_back("d/../.."); },
       "Dirs[2]: not a plain relative path"},
      // Names Windows reads as another file or a device, as unpacking refuses them.
      {"a path Windows opens as another", setPath(1, "a.txt."),
       "\"Path\" \"a.txt.\" names a file Windows would open as \"a.txt\""},
      {"a base that is a device", [](Json& j) { j["Files"][0]["Base"] = "bin/con.txt"; },
       "\"Base\" \"bin/con.txt\" names the Windows device \"CON\""},
      {"a directory ending in a space", [](Json& j) { j["Dirs"].push_back("d "); },
       "Dirs[2]: \"d \" names a file Windows would open as \"d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json j = validListing();
    c.edit(j);
    auto l = ParseListing(j.dump());
    ASSERT_FALSE(l) << "accepted " << j.dump();
    EXPECT_NE(l.error().Text().find(c.want), std::string::npos) << l.error().Text();
    EXPECT_TRUE(l.error().Text().starts_with("delta listing: ")) << l.error().Text();
  }
}

TEST(DesktopDeltaListing, RefusesPathsThatAreNotPlainAndRelative) {
  const char* const paths[] = {
      "",    ".",   "..",   "../x",  "a/../b",   "a/./b", "/a",     "a/",     "a//b", "a\\b",
      "\\a", "c:x", "C:/x", "a/f:s", "..config", "...",   "a\x01z", "a\x7fz", "./a",
  };
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    Json j = validListing();
    j["Files"][2]["Path"] = p;
    auto l = ParseListing(j.dump());
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().Text().find("\"Path\" is not a plain relative path"), std::string::npos) << l.error().Text();
  }
  // Dots inside names are fine; ".." only counts as a whole element or at the very start.
  Json j = validListing();
  j["Files"][2]["Path"] = "a/..b/c..d";
  EXPECT_THAT(ParseListing(j.dump()), Succeeded());
}

TEST(DesktopDeltaListing, RefusesTextThatIsNotOneCleanDocument) {
  const std::string good = validListing().dump();
  const struct {
    const char* what;
    std::string text;
    const char* want;
  } cases[] = {
      {"not JSON", "delta", "not a JSON document"},
      {"cut short", good.substr(0, good.size() - 1), "not a JSON document"},
      {"trailing text", good + "{}", "not a JSON document"},
      {"invalid UTF-8",
       R"({"Format": "korvex-delta-1", "From": "1.0)"
       "\xff"
       R"("})",
       "not a JSON document"},
      {"a key twice", R"({"Format": "korvex-delta-1", "From": "1", "From": "2"})", "the key \"From\" appears twice"},
      {"a key twice, nested",
       R"({"Format":"korvex-delta-1","From":"1","Sha256":")" + kArchiveSha +
           R"(","Size":1,"Dirs":[],"Files":[{"Path":"a","Path":"b"}]})",
       "the key \"Path\" appears twice"},
      {"an array", "[]", "not of the format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = ParseListing(c.text);
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().Text().find(c.want), std::string::npos) << l.error().Text();
  }
}

// ---- ApplyDelta ----

// One file of a package made by hand: its content, and where it comes from.
struct PackageFile {
  std::string path;
  std::string content;
  std::string op = "new";
  std::string base{};  // unchanged, patched
  std::uint32_t mode = 0644;
  std::string patchControl{}, patchDiff{}, patchExtra{};
};

class DeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(work_.ok());
    ktest::writeFile(Base("readme.txt"), "read me\n");
    ktest::writeFile(Base("bin/app.exe"), "hello world");
    ktest::writeFile(Base("old/name.dll"), "renamed library");
    ktest::writeFile(Base("gone.txt"), "removed in the new version");
  }

  std::string Base(const std::string& rel) const { return work_ / ("base/" + rel); }
  std::string Staging() const { return work_ / "staging"; }
  std::string Package() const { return work_ / "delta.zip"; }

  // A release that keeps the readme, patches the program, renames the library, removes gone.txt and
  // adds a file, an empty file and an empty directory.
  std::vector<PackageFile> Files() const {
    return {
        {.path = "readme.txt", .content = "read me\n", .op = "unchanged", .base = "readme.txt"},
        {.path = "bin/app.exe",
         .content = "hello brave world",
         .op = "patched",
         .base = "bin/app.exe",
         .mode = 0755,
         .patchControl = control({{0, 6, 6}, {0, 5, 0}}),
         .patchDiff = std::string(11, '\0'),
         .patchExtra = "brave "},
        {.path = "lib/name.dll", .content = "renamed library", .op = "unchanged", .base = "old/name.dll"},
        {.path = "data/new.bin", .content = std::string(100000, 'n')},
        {.path = "data/empty.txt", .content = ""},
    };
  }

  static Json ListingOf(const std::vector<PackageFile>& files, const std::vector<std::string>& dirs) {
    Json list = Json::array();
    for (const PackageFile& f : files) {
      Json r = {{"Path", f.path},
                {"Size", f.content.size()},
                {"Sha256", ktest::sha256Hex(f.content)},
                {"Mode", f.mode},
                {"Op", f.op}};
      if (f.op != "new") r["Base"] = f.base;
      if (f.op == "patched") {
        r["BaseSize"] = 11;
        r["BaseSha256"] = ktest::sha256Hex("hello world");
      }
      list.push_back(r);
    }
    return {{"Format", "korvex-delta-1"},
            {"From", "1.0.0"},
            {"Sha256", kArchiveSha},
            {"Size", 4321},
            {"Dirs", dirs},
            {"Files", list}};
  }

  static std::vector<ZipItem> EntriesOf(const std::vector<PackageFile>& files, const Json& listing) {
    std::vector<ZipItem> items = {{.name = "delta.json", .data = listing.dump()}};
    for (std::size_t i = 0; i < files.size(); ++i) {
      const PackageFile& f = files[i];
      if (f.op == "new") items.push_back({.name = desktop::delta::NewEntryName(i), .data = f.content});
      if (f.op == "patched") {
        items.push_back({.name = desktop::delta::PatchEntryName(i, "control"), .data = f.patchControl});
        items.push_back({.name = desktop::delta::PatchEntryName(i, "diff"), .data = f.patchDiff});
        items.push_back({.name = desktop::delta::PatchEntryName(i, "extra"), .data = f.patchExtra});
      }
    }
    return items;
  }

  er::Error Apply(const std::vector<ZipItem>& items, const desktop::DeltaExpectation& want = {"1.0.0", kArchiveSha}) {
    ktest::writeFile(Package(), ktest::BuildZip(items));
    return desktop::ApplyDelta(Package(), work_ / "base", Staging(), want);
  }

  // Every file and directory under dir, with the files' contents ("/" for a directory).
  static std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& d,
                                                                           const std::string& prefix) {
      auto list = platform::ListDir(d);
      if (!list) return;
      for (const auto& e : *list) {
        const std::string rel = prefix + e.name;
        const std::string path = base::path::Join({d, e.name});
        out[rel] = e.is_dir ? "/" : ktest::readFile(path);
        if (e.is_dir) walk(path, rel + "/");
      }
    };
    walk(dir, "");
    return out;
  }

  ktest::TempDir work_{"delta"};
};

TEST_F(DeltaTest, FillsStagingWithExactlyTheListedTree) {
  const std::vector<PackageFile> files = Files();
  const auto baseBefore = Tree(work_ / "base");
  // The manifest's digest may come in upper case with blanks around it.
  ASSERT_THAT(Apply(EntriesOf(files, ListingOf(files, {"empty", "data/deeper/empty"})),
                    {"1.0.0", " " + std::string(64, 'A') + "\n"}),
              Succeeded());
  const std::map<std::string, std::string> want = {
      {"bin", "/"},
      {"bin/app.exe", "hello brave world"},
      {"data", "/"},
      {"data/deeper", "/"},
      {"data/deeper/empty", "/"},
      {"data/empty.txt", ""},
      {"data/new.bin", std::string(100000, 'n')},
      {"empty", "/"},
      {"lib", "/"},
      {"lib/name.dll", "renamed library"},
      {"readme.txt", "read me\n"},
  };
  EXPECT_EQ(Tree(Staging()), want);
  EXPECT_EQ(Tree(work_ / "base"), baseBefore) << "the base is only read";
  if (!platform::kWindowsPaths) {
    EXPECT_EQ(platform::Stat(Staging() + "/bin/app.exe")->mode & 0777, 0755u);
    EXPECT_EQ(platform::Stat(Staging() + "/readme.txt")->mode & 0777, 0644u);
  }
}

TEST_F(DeltaTest, RefusesPackagesBasesAndResultsThatDoNotMatch) {
  using FilesEdit = std::function<void(std::vector<PackageFile>&, Json & listing)>;
  using ItemsEdit = std::function<void(std::vector<ZipItem>&)>;
  auto item = [](std::vector<ZipItem>& items, const std::string& name) -> ZipItem& {
    return *std::find_if(items.begin(), items.end(), [&](const ZipItem& i) { return i.name == name; });
  };
  auto modifyBase = [&](const std::string& rel, const std::string& content) {
    return [=, this] { ktest::writeFile(Base(rel), content); };
  };
  const desktop::DeltaExpectation fine = {"1.0.0", kArchiveSha};
  struct Case {
    const char* what;
    std::function<void()> before = [] {};   // changes the base or staging
    FilesEdit files = [](auto&, auto&) {};  // changes the files or the listing
    ItemsEdit items = [](auto&) {};         // changes the package's entries
    desktop::DeltaExpectation want;
    const char* error;
  } cases[] = {
      {.what = "another starting version",
       .want = {"0.9.0", kArchiveSha},
       .error = "delta: the package starts from version \"1.0.0\", not from \"0.9.0\""},
      {.what = "another full archive",
       .want = {"1.0.0", kShaB},
       .error = "delta: the package stands for the archive aaaa"},
      {.what = "an unchanged base file modified",
       .before = modifyBase("readme.txt", "read ME\n"),
       .want = fine,
       .error = "delta: base file \"readme.txt\" was modified: SHA-256"},
      {.what = "a patched base file modified",
       .before = modifyBase("bin/app.exe", "hello World"),
       .want = fine,
       .error = "delta: base file \"bin/app.exe\" was modified: SHA-256"},
      {.what = "a base file of another size",
       .before = modifyBase("old/name.dll", "x"),
       .want = fine,
       .error = "delta: base file \"old/name.dll\" was modified: 1 bytes, expected 15"},
      {.what = "a base file missing",
       .before = [&] { (void)platform::Remove(Base("readme.txt")); },
       .want = fine,
       .error = "delta: base file \"readme.txt\": "},
      {.what = "no listing",
       .items = [](std::vector<ZipItem>& items) { items.erase(items.begin()); },
       .want = fine,
       .error = "delta: the package has no delta.json"},
      {.what = "an entry missing",
       .items =
           [](std::vector<ZipItem>& items) {
             std::erase_if(items, [](const ZipItem& i) { return i.name == "new/3"; });
           },
       .want = fine,
       .error = "delta: the package lacks \"new/3\" for \"data/new.bin\""},
      {.what = "an entry the listing does not use",
       .items = [](std::vector<ZipItem>& items) { items.push_back({.name = "new/0", .data = "read me\n"}); },
       .want = fine,
       .error = "delta: the package holds \"new/0\", which its listing does not use"},
      {.what = "an entry twice",
       .items = [&](std::vector<ZipItem>& items) { items.push_back(item(items, "new/3")); },
       .want = fine,
       .error = "delta: the package holds \"new/3\" twice"},
      {.what = "new data of another size",
       .items = [&](std::vector<ZipItem>& items) { item(items, "new/4").data = "x"; },
       .want = fine,
       .error = "delta: \"new/4\" holds 1 bytes for \"data/empty.txt\" of 0 bytes"},
      {.what = "new data with another digest",
       .files = [](auto&, Json& listing) { listing["Files"][3]["Sha256"] = kShaB; },
       .want = fine,
       .error = "delta: \"data/new.bin\" came out as 100000 bytes with SHA-256"},
      {.what = "new data damaged",
       .items = [&](std::vector<ZipItem>& items) { item(items, "new/3").crc = 1234; },
       .want = fine,
       .error = "delta: zip: entry \"new/3\": checksum mismatch"},
      {.what = "a patch that reads past its base",
       .files =
           [](std::vector<PackageFile>& files, auto&) {
             files[1].patchControl = control({{0, 12, 0}});
           },
       .want = fine,
       .error = "delta: \"bin/app.exe\": patch: the control record at output byte 0 reads past"},
      {.what = "a patch stream damaged",
       .items = [&](std::vector<ZipItem>& items) { item(items, "patch/1/extra").crc = 1234; },
       .want = fine,
       .error = "delta: \"bin/app.exe\": zip: entry \"patch/1/extra\": checksum mismatch"},
      {.what = "a patched result with another digest",
       .files = [](std::vector<PackageFile>& files, auto&) { files[1].patchExtra = "BRAVE "; },
       .want = fine,
       .error = "delta: \"bin/app.exe\" came out as 17 bytes with SHA-256"},
      {.what = "a listing that climbs out",
       .files = [](auto&, Json& listing) { listing["Files"][3]["Path"] = "../evil.bin"; },
       .want = fine,
       .error = "delta listing: Files[3]: \"Path\" is not a plain relative path"},
      {.what = "a stray file in staging",
       .before = [&] { ktest::writeFile(Staging() + "/stray.txt", "left over"); },
       .want = fine,
       .error = "delta: the staging directory holds \"stray.txt\", which the listing does not name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::RemoveAll(work_.path());
    SetUp();
    c.before();
    const auto baseBefore = Tree(work_ / "base");
    std::vector<PackageFile> files = Files();
    Json listing = ListingOf(files, {"empty"});
    c.files(files, listing);
    std::vector<ZipItem> items = EntriesOf(files, listing);
    c.items(items);
    const er::Error err = Apply(items, c.want);
    EXPECT_NE(textOf(err).find(c.error), std::string::npos) << textOf(err);
    // Nothing beside the base, the staging directory and the package; the base as it was.
    auto list = platform::ListDir(work_.path());
    ASSERT_TRUE(list.has_value());
    for (const auto& e : *list) EXPECT_TRUE(e.name == "base" || e.name == "staging" || e.name == "delta.zip") << e.name;
    EXPECT_EQ(Tree(work_ / "base"), baseBefore);
  }
}

TEST_F(DeltaTest, APackageThatIsNoArchiveIsRefusedBeforeStagingExists) {
  ktest::writeFile(Package(), "not a zip");
  const er::Error err = desktop::ApplyDelta(Package(), work_ / "base", Staging(), {"1.0.0", kArchiveSha});
  EXPECT_TRUE(textOf(err).starts_with("delta: zip: ")) << textOf(err);
  EXPECT_FALSE(platform::Stat(Staging()).has_value());
}

}  // namespace
