// Hostile input fed through the real entry points: archives, manifests and transfers
// that must be refused. Each refusal is checked the same way on top of an installed
// release (app 1.0.0, runtime ff/6.0, shell s/1.0, recorded in state.json): the coded
// error, the install tree byte for byte as before, no staging directory, temporary file
// or downloaded archive left, and nothing written next to the install directory.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/client.h"
#include "auth/client_internal.h"
#include "base/context.h"
#include "base/json.h"
#include "base/path.h"
#include "base/unicode.h"
#include "desktop/apply/apply.h"
#include "desktop/install/in_place.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop/release/release.h"
#include "desktop/release/release_internal.h"
#include "desktop/transfer/download.h"
#include "desktop/transfer/download_internal.h"
#include "desktop_install_fixture.h"
#include "error_matchers.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/zip_writer.h"
#include "test_util.h"

namespace {

using desktop::Component;
using ktest::changes;
using ktest::FailsWith;
using ktest::Succeeded;
using ktest::Tree;
using ktest::ZipItem;

// ---- archive material ----

std::uint64_t le32At(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Where the central directory of a plain (non-ZIP64, no comment) archive starts.
std::uint64_t cdOffset(const std::string& zip) { return le32At(zip, zip.size() - 22 + 16); }

std::string extraField(std::uint16_t id, std::uint16_t declaredLen, const std::vector<std::uint64_t>& values) {
  std::string s;
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(id, 2);
  put(declaredLen, 2);
  for (std::uint64_t v : values) put(v, 8);
  return s;
}

// ---- the fixture: an installed release and the checks after each hostile input ----

class HostileInputTest : public ktest::InstallTest {
 protected:
  // A name part no other test uses, so that whatever escapes can be found again.
  const std::string marker_ = "korvex-hostile-" + std::to_string(platform::CurrentProcessId());

  // Installs app 1.0.0, runtime ff/6.0 and shell s/1.0 through ApplyRelease; the
  // running updater is update.exe.
  void InstallBase() {
    ASSERT_NO_FATAL_FAILURE(RequireServer());
    Write("update.exe", "running updater");
    er::Error err = Apply(
        {Serve("shell", "s", "1.0", {{.name = "launcher.exe", .data = "L1.0"}, {.name = "update.exe", .data = "U1.0"}}),
         Serve("app", "", "1.0.0", Payload("app")), Serve("runtime", "ff", "6.0", Payload("runtime"))});
    ASSERT_THAT(err, Succeeded());
    const auto st = desktop::ReadState(Install());
    ASSERT_EQ(st.CurrentApp, "app/korvex/1.0.0");
    ASSERT_EQ(st.CurrentShell, "shell/s/1.0");
    ASSERT_TRUE(Exists("runtime/ff/6.0/ffmpeg.exe"));
    ASSERT_FALSE(desktop::NeedsComponentApply(Install(), Installed())) << "the base is not complete";
    ASSERT_TRUE(Warnings().empty());
    calls_.clear();
  }

  // The installed components, as a manifest lists them: nothing to download.
  std::vector<Component> Installed() {
    return {Unserved("shell", "s", "1.0"), Unserved("app", "", "1.0.0"), Unserved("runtime", "ff", "6.0")};
  }
  // The installed components with the one of c's kind replaced by c.
  std::vector<Component> InstalledWith(const Component& c) {
    std::vector<Component> list = Installed();
    for (Component& i : list) {
      if (i.Kind == c.Kind) i = c;
    }
    return list;
  }

  // A complete archive of kind.
  static std::vector<ZipItem> Payload(const std::string& kind) {
    if (kind == "app") return {{.name = "korvex.exe", .data = "korvex"}, {.name = "res/data.bin", .data = "data"}};
    if (kind == "runtime") return {{.name = "ffmpeg.exe", .data = "ffmpeg"}};
    return {{.name = "launcher.exe", .data = "L"}, {.name = "update.exe", .data = "U"}};
  }
  static std::string IdOf(const std::string& kind) {
    if (kind == "runtime") return "ff";
    if (kind == "shell") return "s";
    return "";
  }

  er::Error Apply(std::vector<Component> components, const base::ContextPtr& ctx = nullptr) {
    desktop::Release r;
    r.Latest = "2.0.0";
    r.ManifestVersion = 1;
    r.Components = std::move(components);
    return desktop::ApplyRelease(ctx ? ctx : ctx_, Install(), r, progress_);
  }

  // Nothing but the install directory in the test's own directory, and nothing named
  // with the marker beside that directory.
  void ExpectNothingOutside() const {
    std::vector<std::string> names;
    if (auto l = platform::ListDir(dir_.path())) {
      for (const auto& e : *l) names.push_back(e.name);
    }
    EXPECT_EQ(names, std::vector<std::string>{base::path::Base(Install())});
    if (auto l = platform::ListDir(base::path::Dir(dir_.path()))) {
      for (const auto& e : *l) EXPECT_EQ(e.name.find(marker_), std::string::npos) << "escaped: " << e.name;
    }
  }

  // The coded error, and the install directory exactly as before.
  void ExpectRefusedUntouched(const er::Error& err, std::string_view code, const Tree& before) const {
    EXPECT_THAT(err, FailsWith(code));
    EXPECT_EQ(changes(before, Snapshot()), "");
    ExpectNoLeftovers();
    ExpectNothingOutside();
  }
};

// ---- archives ----

// Each archive is served with its true digest, so it reaches the unpacking, as the
// component of each kind in turn (the others stay as installed).
TEST_F(HostileInputTest, ArchivesThatMustNotUnpack) {
  ASSERT_NO_FATAL_FAILURE(InstallBase());
  const std::string m = marker_;
  const std::string text = "text that deflates well: " + std::string(300, 'z');
  const std::string deflated = ktest::Deflate(text);
  // Staging directories are three levels down (app/korvex/V.partial, runtime/ff/V.partial,
  // shell/s/V.partial): three ".." reach the install directory, four the test's own
  // directory, five the one beside it.
  using Build = std::function<std::string(std::vector<ZipItem> payload)>;
  auto after = [](ZipItem hostile) -> Build {
    return [hostile](std::vector<ZipItem> p) {
      p.push_back(hostile);
      return ktest::BuildZip(p);
    };
  };
  auto before = [](ZipItem hostile) -> Build {
    return [hostile](std::vector<ZipItem> p) {
      p.insert(p.begin(), hostile);
      return ktest::BuildZip(p);
    };
  };
  auto whole = [](ktest::ZipOptions opt) -> Build {
    return [opt](std::vector<ZipItem> p) { return ktest::BuildZip(p, opt); };
  };
  // The payload cut to n bytes (from the end when n is negative).
  auto cut = [](long n) -> Build {
    return [n](std::vector<ZipItem> p) {
      const std::string z = ktest::BuildZip(p);
      return z.substr(0, n >= 0 ? static_cast<std::size_t>(n) : z.size() - static_cast<std::size_t>(-n));
    };
  };
  auto cutInDirectory = [](std::vector<ZipItem> p) {
    const std::string z = ktest::BuildZip(p);
    return z.substr(0, static_cast<std::size_t>(cdOffset(z)) + 10);
  };
  // The last entry's local header placed where the central directory starts.
  auto headerAtDirectory = [](std::vector<ZipItem> p) {
    p.push_back({.name = "x.txt", .data = "x"});
    const std::uint64_t cd = cdOffset(ktest::BuildZip(p));
    p.back().local_header_offset = cd;
    return ktest::BuildZip(p);
  };
  // The first entry's local extra-field length patched to 0xffff: its header runs on
  // into the central directory.
  auto headerIntoDirectory = [](std::vector<ZipItem> p) {
    p.insert(p.begin(), {.name = "x.txt", .data = "x"});
    std::string z = ktest::BuildZip(p);
    z[28] = '\xff';
    z[29] = '\xff';
    return z;
  };
  const std::uint64_t kHuge = std::uint64_t{1} << 40;

  struct Case {
    const char* label;
    Build build;
  };
  const std::vector<Case> cases = {
      // Names that leave the staging directory.
      {"parent of the install directory", after({.name = "../../../../" + m + "-a.txt", .data = "evil"})},
      {"beside the test directory", after({.name = "../../../../../" + m + "-b.txt", .data = "evil"})},
      {"install directory root", after({.name = "../../../" + m + "-c.txt", .data = "evil"})},
      {"climbing after a detour", after({.name = "a/../../../../../" + m + "-d.txt", .data = "evil"})},
      {"backslashes", after({.name = "..\\..\\..\\..\\" + m + "-e.txt", .data = "evil"})},
      {"mixed separators", after({.name = "..//..\\../\\..\\" + m + "-f.txt", .data = "evil"})},
      {"bare ..", after({.name = "..", .data = "evil"})},
      {"climbing directory entry", after({.name = "../../../../" + m + "-dir/", .data = ""})},
      {"first entry climbs", before({.name = "../../../../" + m + "-g.txt", .data = "evil"})},
      // A drive or a stream.
      {"drive and path", after({.name = "C:\\" + m + "-h.txt", .data = "evil"})},
      {"drive-relative", after({.name = "C:" + m + "-i.txt", .data = "evil"})},
      {"stream", after({.name = "a:b", .data = "evil"})},
      {"default data stream", after({.name = "korvex.exe::$DATA", .data = "evil"})},
      {"device path", after({.name = "\\\\?\\C:\\" + m + "-j.txt", .data = "evil"})},
      // A link stays a file, so nothing can be written through it.
      {"entry below a link", [m](std::vector<ZipItem> p) {
         p.push_back({.name = "sub/lnk", .data = "../../../../..", .method = 0,
                      .external_attrs = ktest::UnixAttrs(0120777)});
         p.push_back({.name = "sub/lnk/" + m + "-k.txt", .data = "evil"});
         return ktest::BuildZip(p);
       }},
      // Kinds that clash on disk.
      {"file below a file", [](std::vector<ZipItem> p) {
         p.push_back({.name = "clash", .data = "x"});
         p.push_back({.name = "clash/x.txt", .data = "x"});
         return ktest::BuildZip(p);
       }},
      {"file over a directory", [](std::vector<ZipItem> p) {
         p.push_back({.name = "d/", .data = ""});
         p.push_back({.name = "d", .data = "x"});
         return ktest::BuildZip(p);
       }},
      // Data that does not check out.
      {"CRC-32 wrong, deflated", after({.name = "x.txt", .data = text, .crc = 0xdeadbeef})},
      {"CRC-32 wrong, stored", after({.name = "x.txt", .data = text, .method = 0, .crc = 0x12345678})},
      {"CRC-32 wrong, first entry", before({.name = "x.txt", .data = text, .crc = 0})},
      {"not deflate data", after({.name = "x.txt", .data = text, .raw = std::string(64, '\xff')})},
      {"encrypted entry", after({.name = "x.txt", .data = text, .flags = ktest::kFlagEncrypted})},
      {"method bzip2", after({.name = "x.txt", .data = text, .method = 12})},
      {"method AES", after({.name = "x.txt", .data = text, .method = 99})},
      {"method shrunk", after({.name = "x.txt", .data = text, .method = 1})},
      {"stored sizes differ", after({.name = "x.txt", .data = text, .method = 0, .compressed_size = 3})},
      // Sizes and offsets that lie.
      {"declared size larger", after({.name = "x.txt", .data = text, .uncompressed_size = text.size() + 1})},
      {"declared size smaller", after({.name = "x.txt", .data = text, .uncompressed_size = 5})},
      {"declared size zero", after({.name = "x.txt", .data = text, .uncompressed_size = 0})},
      {"compressed size short", after({.name = "x.txt", .data = text, .compressed_size = deflated.size() - 4})},
      {"compressed size into the directory", after({.name = "x.txt", .data = text, .compressed_size = deflated.size() + 1})},
      {"compressed size past the file", after({.name = "x.txt", .data = text, .compressed_size = 0xfffffff0u})},
      {"stored size past the file", after({.name = "x.txt", .data = text, .method = 0, .uncompressed_size = 0xfffffff0u,
                                           .compressed_size = 0xfffffff0u})},
      {"local header at the directory", headerAtDirectory},
      {"local header into the directory", headerIntoDirectory},
      {"local header off by one", after({.name = "x.txt", .data = text, .local_header_offset = 1})},
      // ZIP64 fields that lie.
      {"ZIP64 offset past the file", after({.name = "x.txt", .data = text, .zip64 = true, .local_header_offset = kHuge})},
      {"ZIP64 offset at the top", after({.name = "x.txt", .data = text, .zip64 = true,
                                         .local_header_offset = ~std::uint64_t{0}})},
      {"ZIP64 compressed size past the file", after({.name = "x.txt", .data = text, .zip64 = true, .compressed_size = kHuge})},
      {"ZIP64 compressed size at the top", after({.name = "x.txt", .data = text, .zip64 = true,
                                                  .compressed_size = ~std::uint64_t{0}})},
      {"ZIP64 stored sizes past the file", after({.name = "x.txt", .data = text, .method = 0, .zip64 = true,
                                                  .uncompressed_size = kHuge, .compressed_size = kHuge})},
      {"ZIP64 declared size huge", after({.name = "x.txt", .data = text, .zip64 = true, .uncompressed_size = kHuge})},
      {"ZIP64 field too short", after({.name = "x.txt", .data = text, .zip64 = true,
                                       .central_extra = extraField(1, 8, {text.size()})})},
      {"ZIP64 field longer than the record", after({.name = "x.txt", .data = text, .zip64 = true,
                                                    .central_extra = extraField(1, 200, {text.size(), deflated.size(), 0})})},
      {"ZIP64 field missing", after({.name = "x.txt", .data = text, .zip64 = true, .central_extra = extraField(0x5455, 0, {})})},
      {"ZIP64 end record: directory past the file", whole({.zip64_end = true, .cd_offset = kHuge})},
      {"ZIP64 end record: entry count huge", whole({.zip64_end = true, .count = kHuge})},
      // The end record lies.
      {"directory offset at the start", whole({.cd_offset = 0})},
      {"directory size past the file", whole({.cd_size = 1 << 20})},
      {"more entries than present", whole({.count = 7})},
      {"fewer entries than present", [](std::vector<ZipItem> p) {
         p.push_back({.name = "x.txt", .data = "x"});
         return ktest::BuildZip(p, {.count = p.size() - 1});
       }},
      // Cut short.
      {"empty file", cut(0)},
      {"first local header only", cut(30)},
      {"cut inside the data", cut(45)},
      {"cut inside the directory", cutInDirectory},
      {"end record cut", cut(-10)},
      {"last byte missing", cut(-1)},
      // A bomb whose declared size lies: 256 MiB of zeros from about 256 KiB, declared 4 KiB.
      {"bomb declared small", after({.name = "zeros.bin", .data = std::string(4096, '\0'), .raw = ktest::ZeroStream(256)})},
      {"bomb declared empty", after({.name = "zeros.bin", .data = "", .raw = ktest::ZeroStream(64)})},
      // Valid archives without what the kind needs.
      {"no entries", [](std::vector<ZipItem>) { return ktest::BuildZip({}); }},
  };

  int n = 0;
  for (const std::string kind : {"app", "runtime", "shell"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(kind + ": " + c.label);
      // Its own version each time, so that one wrongly accepted archive does not mask
      // the next.
      const std::string version = "2.0." + std::to_string(n++);
      const Component hostile = ServeBytes(kind, IdOf(kind), version, c.build(Payload(kind)));
      const Tree was = Snapshot();
      ExpectRefusedUntouched(Apply(InstalledWith(hostile)), "update.applyFailed", was);
    }
  }
  EXPECT_EQ(desktop::ReadState(Install()).CurrentApp, "app/korvex/1.0.0");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "shell/s/1.0");
}

// Names that Windows reads as another file or as a device, and two names of one file: unpacked
// there, the bytes would go elsewhere than the archive says (or nowhere). Archives are made for
// Windows, so both builds refuse them before anything is unpacked, and say which entry and why.
TEST_F(HostileInputTest, NamesWindowsWouldReadOtherwise) {
  ASSERT_NO_FATAL_FAILURE(InstallBase());
  struct Case {
    std::vector<ZipItem> entries;  // added to the kind's own
    std::string why;               // the unpacking's error
  };
  const std::vector<Case> cases = {
      {{{.name = "korvex.exe.", .data = "evil"}},
       R"(zip: entry "korvex.exe." names a file Windows would open as "korvex.exe")"},
      {{{.name = "korvex.exe ", .data = "evil"}},
       R"(zip: entry "korvex.exe " names a file Windows would open as "korvex.exe")"},
      {{{.name = "update.exe. .", .data = "evil"}},
       R"(zip: entry "update.exe. ." names a file Windows would open as "update.exe")"},
      {{{.name = "res. \\data.bin", .data = "evil"}},
       R"(zip: entry "res. \\data.bin" names a file Windows would open as "res/data.bin")"},
      {{{.name = "COM1", .data = "evil"}}, R"(zip: entry "COM1" names the Windows device "COM1")"},
      {{{.name = "aux.txt", .data = "evil"}}, R"(zip: entry "aux.txt" names the Windows device "AUX")"},
      {{{.name = "lib/nul.tar.gz", .data = "evil"}}, R"(zip: entry "lib/nul.tar.gz" names the Windows device "NUL")"},
      {{{.name = "Lpt9.log", .data = "evil"}}, R"(zip: entry "Lpt9.log" names the Windows device "LPT9")"},
      {{{.name = "prn", .data = "evil"}}, R"(zip: entry "prn" names the Windows device "PRN")"},
      {{{.name = "con .txt", .data = "evil"}}, R"(zip: entry "con .txt" names the Windows device "CON")"},
      {{{.name = "cOm\xc2\xb9.txt", .data = "evil"}},
       "zip: entry \"cOm\xc2\xb9.txt\" names the Windows device \"COM\xc2\xb9\""},
      {{{.name = "LPT\xc2\xb3", .data = "evil"}},
       "zip: entry \"LPT\xc2\xb3\" names the Windows device \"LPT\xc2\xb3\""},
      {{{.name = "d/CON/x.txt", .data = "evil"}}, R"(zip: entry "d/CON/x.txt" names the Windows device "CON")"},
      {{{.name = std::string("evil\0.txt", 9), .data = "evil"}},
       R"(zip: entry "evil\x00.txt" holds a control character)"},
      {{{.name = "tab\there.txt", .data = "evil"}}, R"(zip: entry "tab\there.txt" holds a control character)"},
      {{{.name = "del\x7f", .data = "evil"}}, R"(zip: entry "del\x7f" holds a control character)"},
      {{{.name = "Data.txt", .data = "one"}, {.name = "data.TXT", .data = "two"}},
       R"(zip: entries "Data.txt" and "data.TXT" name the same file on Windows)"},
      {{{.name = "twice.txt", .data = "one"}, {.name = "twice.txt", .data = "two"}},
       R"(zip: entries "twice.txt" and "twice.txt" name the same file on Windows)"},
      {{{.name = "\xc3\x84.txt", .data = "one"}, {.name = "sub/../\xc3\xa4.txt", .data = "two"}},
       "zip: entries \"\xc3\x84.txt\" and \"sub/../\xc3\xa4.txt\" name the same file on Windows"},
      {{{.name = "Dir/", .data = ""}, {.name = "dir", .data = "a file"}},
       R"(zip: entries "Dir/" and "dir" name the same file on Windows)"},
  };
  int n = 0;
  for (const std::string kind : {"app", "runtime", "shell"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(kind + ": " + c.why);
      std::vector<ZipItem> entries = Payload(kind);
      entries.insert(entries.end(), c.entries.begin(), c.entries.end());
      const Component hostile = ServeBytes(kind, IdOf(kind), "4.0." + std::to_string(n++), ktest::BuildZip(entries));
      const Tree was = Snapshot();
      ExpectRefusedUntouched(Apply(InstalledWith(hostile)), "update.applyFailed", was);
      ASSERT_FALSE(Warnings().empty());
      EXPECT_TRUE(Warnings().back().ends_with(c.why)) << Warnings().back();
    }
  }
  // Names that only look like these are unpacked as they are.
  std::vector<ZipItem> lookalikes = Payload("app");
  for (const char* name : {"COM10.txt", "console.log", "auxiliary/a.txt", "a..b.txt", ".hidden", "nul-not.txt", "LPT0",
                           "sub/./x.txt", "sub\\y.txt"}) {
    lookalikes.push_back({.name = name, .data = name});
  }
  ASSERT_THAT(Apply(InstalledWith(Serve("app", "", "4.1.0", lookalikes))), Succeeded());
  EXPECT_EQ(Read("app/korvex/4.1.0/COM10.txt"), "COM10.txt");
  EXPECT_EQ(Read("app/korvex/4.1.0/sub/x.txt"), "sub/./x.txt");
  EXPECT_EQ(Read("app/korvex/4.1.0/a..b.txt"), "a..b.txt");
}

// An archive holding directories where the kind's executables belong.
TEST_F(HostileInputTest, DirectoriesNamedLikeTheExecutables) {
  ASSERT_NO_FATAL_FAILURE(InstallBase());
  int n = 0;
  for (const std::string kind : {"shell", "app", "runtime"}) {
    SCOPED_TRACE(kind);
    std::vector<ZipItem> dirs = Payload(kind);
    for (ZipItem& e : dirs) {
      e.name += "/";
      e.data.clear();
    }
    const Component hostile = ServeBytes(kind, IdOf(kind), "7.0." + std::to_string(n++), ktest::BuildZip(dirs));
    const Tree was = Snapshot();
    ExpectRefusedUntouched(Apply(InstalledWith(hostile)), "update.applyFailed", was);
  }
}

// Names that look alarming but land inside the new version directory, and link entries,
// which become plain files holding the link text: the release installs, and nothing
// else in the install directory, or beside it, changes.
TEST_F(HostileInputTest, ArchivesAcceptedButHarmless) {
  ASSERT_NO_FATAL_FAILURE(InstallBase());
  const std::string outside = dir_ / (marker_ + "-target.txt");
  struct Case {
    const char* label;
    ZipItem entry;
    const char* lands;  // below the version directory
  };
  const std::vector<Case> cases = {
      {"link out of the install directory",
       {.name = "lnk",
        .data = "../../../../" + marker_ + "-target.txt",
        .method = 0,
        .external_attrs = ktest::UnixAttrs(0120777)},
       "lnk"},
      {"link to an absolute path",
       {.name = "abs", .data = outside, .method = 0, .external_attrs = ktest::UnixAttrs(0120755)},
       "abs"},
      {"link to a directory",
       {.name = "dirlink", .data = "..", .method = 0, .external_attrs = ktest::UnixAttrs(0120777)},
       "dirlink"},
      {"rooted with a slash", {.name = "/top.txt", .data = "top"}, "top.txt"},
      {"rooted with a backslash", {.name = "\\top.txt", .data = "top"}, "top.txt"},
      {"server and share", {.name = "\\\\host\\share\\unc.txt", .data = "unc"}, "host/share/unc.txt"},
      {"climbing from the root", {.name = "/../../rooted.txt", .data = "rooted"}, "rooted.txt"},
      {"climbing back in", {.name = "a/b/../../c.txt", .data = "c"}, "c.txt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string version = "3.0." + std::to_string(n++);
    std::vector<ZipItem> entries = Payload("app");
    entries.push_back(c.entry);
    const Tree was = Snapshot();
    er::Error err = Apply(InstalledWith(Serve("app", "", version, entries)));
    ASSERT_THAT(err, Succeeded());

    const std::string dir = "app/korvex/" + version + "/";
    const Tree now = Snapshot();
    for (const auto& [path, data] : was) {
      if (path == "state.json") continue;
      auto it = now.find(path);
      EXPECT_TRUE(it != now.end() && it->second == data) << "changed: " << path;
    }
    for (const auto& [path, data] : now) {
      if (!was.contains(path)) {
        EXPECT_TRUE(path.starts_with(dir)) << "added: " << path;
      }
    }
    const std::string landed = dir + c.lands;
    auto info = platform::Lstat(P(landed));
    ASSERT_TRUE(info.has_value()) << landed;
    EXPECT_TRUE(info->is_regular) << landed;
    EXPECT_FALSE(info->is_symlink) << landed;
    EXPECT_EQ(Read(landed), c.entry.data);
    EXPECT_EQ(desktop::ReadState(Install()).CurrentApp, "app/korvex/" + version);
    ExpectNoLeftovers();
    ExpectNothingOutside();
  }
}

// ---- manifests ----

// A manifest whose members (top level and of its one app component) are raw JSON texts;
// overrides replace them, a value "" leaves the member out.
using Members = std::vector<std::pair<std::string, std::string>>;

std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (v.empty()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

Members with(Members base, const std::string& key, const std::string& value) {
  for (auto& [k, v] : base) {
    if (k == key) v = value;
  }
  return base;
}

const Members kTop = {{"Latest", "\"2.0.0\""},
                      {"Min", "\"1.0.0\""},
                      {"Mandatory", "false"},
                      {"Notes", "\"n\""},
                      {"ManifestVersion", "1"}};
const Members kApp = {
    {"Id", "\"korvex\""}, {"Kind", "\"app\""}, {"Version", "\"2.0.0\""}, {"Url", "\"http://127.0.0.1:1/a.zip\""},
    {"Sha256", "\"00\""}, {"Size", "1"},       {"Required", "true"}};

std::string manifest(const Members& top, const std::string& components) {
  std::string t = object(top);
  t.pop_back();
  return t + ",\"Components\":" + components + "}";
}
std::string manifest(const Members& top, const Members& app) { return manifest(top, "[" + object(app) + "]"); }

// The manifest inside a successful API answer, decoded the way the client decodes it.
er::Result<desktop::Release> throughEnvelope(const std::string& raw) {
  auto outcome = auth::interpretAnswer(200, "", R"({"Code":"Success","TraceId":"","Data":)" + raw + "}", "");
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return desktop::ParseRelease(*outcome.result);
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(HostileManifest, RefusedWhetherDirectOrInsideTheEnvelope) {
  ASSERT_TRUE(desktop::ParseRelease(manifest(kTop, kApp)).has_value()) << "the base manifest must parse";
  ASSERT_TRUE(throughEnvelope(manifest(kTop, kApp)).has_value());

  struct Case {
    std::string label;
    std::string raw;
  };
  std::vector<Case> cases;
  // Every member with a value of each wrong JSON type (null is allowed and reads as empty).
  const std::vector<std::string> notString = {"1", "-1.5", "true", "[]", "[\"2.0.0\"]", "{}", "{\"v\":\"2.0.0\"}"};
  const std::vector<std::string> notBool = {"\"true\"", "1", "0", "[]", "{}", "[true]"};
  const std::vector<std::string> notInt = {"\"1\"", "true", "1.5", "1e300", "-1e300", "18446744073709551616",
                                           "[1]",   "{}"};
  auto wrongTypes = [](const std::string& key) {
    for (const char* k : {"Mandatory", "Required"}) {
      if (key == k) return 1;
    }
    for (const char* k : {"ManifestVersion", "Size"}) {
      if (key == k) return 2;
    }
    return 0;
  };
  auto add = [&](const std::string& where, const std::string& key, bool top) {
    const int t = wrongTypes(key);
    for (const std::string& v : t == 1 ? notBool : t == 2 ? notInt : notString) {
      cases.push_back(
          {where + key + " = " + v, top ? manifest(with(kTop, key, v), kApp) : manifest(kTop, with(kApp, key, v))});
    }
  };
  for (const auto& [key, v] : kTop) add("", key, true);
  for (const auto& [key, v] : kApp) add("component ", key, false);
  for (const std::string v : {"{}", "\"x\"", "1", "true", "{\"0\":{\"Kind\":\"app\"}}"}) {
    cases.push_back({"Components = " + v, manifest(kTop, v)});
  }
  for (const std::string v : {"1", "\"app\"", "[]", "true"}) {
    cases.push_back({"component = " + v, manifest(kTop, "[" + object(kApp) + "," + v + "]")});
  }
  // Nesting 100000 deep, where a value of another type is expected or as the whole.
  const std::size_t deep = 100000;
  const std::string arrays = nested(deep, "[", "", "]");
  cases.push_back({"deep arrays as the manifest", arrays});
  cases.push_back({"deep objects as the manifest", nested(deep, "{\"a\":", "1", "}")});
  cases.push_back({"deep arrays, never closed", std::string(deep, '[')});
  cases.push_back({"deep arrays as Latest", manifest(with(kTop, "Latest", arrays), kApp)});
  cases.push_back({"deep objects as ManifestVersion",
                   manifest(with(kTop, "ManifestVersion", nested(deep, "{\"a\":", "1", "}")), kApp)});
  cases.push_back({"deep arrays as Components", manifest(kTop, arrays)});
  cases.push_back({"deep arrays as a component", manifest(kTop, "[" + object(kApp) + "," + arrays + "]")});
  cases.push_back({"deep arrays as Kind", manifest(kTop, with(kApp, "Kind", arrays))});
  // Huge strings where they make the manifest unusable, as large as an answer can be
  // (the client reads 1 MiB at most; ParsedManifestsThatApplyMustRefuse parses 8 MiB).
  const std::string huge(auth::kMaxResponseBytes, 'a');
  cases.push_back({"1 MiB Kind", manifest(kTop, with(kApp, "Kind", "\"" + huge + "\""))});
  cases.push_back(
      {"1 MiB ManifestVersion digits", manifest(with(kTop, "ManifestVersion", std::string(huge.size(), '9')), kApp)});
  cases.push_back({"1 MiB string never closed", manifest(with(kTop, "Notes", "\"" + huge), kApp)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label.substr(0, 80));
    auto direct = desktop::ParseRelease(c.raw);
    ASSERT_THAT(direct, FailsWith("update.responseInvalid"));
    // Inside an answer: either the envelope itself is refused or its data is.
    auto wrapped = throughEnvelope(c.raw);
    EXPECT_THAT(wrapped, ::testing::AnyOf(FailsWith("update.responseInvalid"), FailsWith("auth.responseInvalid")));
  }
}

TEST(HostileManifest, EnvelopesThatAreRefused) {
  const std::size_t deep = 100000;
  const std::string huge(auth::kMaxResponseBytes, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"deep arrays", nested(deep, "[", "", "]")},
      {"Code deeply nested objects", R"({"Code":)" + nested(deep, "{\"a\":", "1", "}") + "}"},
      {"deep arrays, never closed", std::string(deep, '[')},
      {"Code deeply nested", R"({"Code":)" + nested(deep, "[", "\"Success\"", "]") + R"(,"Data":{}})"},
      {"Code an object", R"({"Code":{"Success":true},"Data":{}})"},
      {"Message a number", R"({"Code":"Success","Message":7,"Data":{}})"},
      {"TraceId an array", R"({"Code":"Success","TraceId":["a"],"Data":{}})"},
      {"Data never closed", R"({"Code":"Success","Data":)" + std::string(deep, '{')},
      {"1 MiB Message never closed", R"({"Code":"Success","Message":")" + huge},
  };
  for (const auto& [label, body] : cases) {
    SCOPED_TRACE(label);
    auto outcome = auth::interpretAnswer(200, "", body, "");
    ASSERT_THAT(outcome.result, FailsWith("auth.responseInvalid"));
    EXPECT_FALSE(outcome.decoded);
  }
  // Data nested deep is passed on as text and refused by the manifest parser.
  auto outcome = auth::interpretAnswer(200, "", R"({"Code":"Success","Data":)" + nested(deep, "[", "", "]") + "}", "");
  ASSERT_THAT(outcome.result, Succeeded());
  EXPECT_THAT(desktop::ParseRelease(*outcome.result), FailsWith("update.responseInvalid"));
}

// Manifests that the parser accepts but whose components cannot be installed here:
// ApplyRelease refuses them, and the installed release stays as it is. Accepted ones
// whose components are all in place change nothing either.
TEST_F(HostileInputTest, ParsedManifestsThatApplyMustRefuse) {
  ASSERT_NO_FATAL_FAILURE(InstallBase());
  // 8 MiB where only the size of a string matters; where it becomes a directory name,
  // 1000 characters, past the limit of one name on every file system here.
  const std::string huge(8u << 20, 'v');
  const std::string longName(1000, 'v');
  // JSON text of the installed components, with one member of one of them replaced.
  const Component archive = ServeBytes("app", "", "9.9.9", ktest::BuildZip(Payload("app")));
  auto text = [](const Component& c) {
    return Members({{"Id", "\"" + c.Id + "\""},
                    {"Kind", "\"" + c.Kind + "\""},
                    {"Version", "\"" + c.Version + "\""},
                    {"Url", "\"" + c.Url + "\""},
                    {"Sha256", "\"" + c.Sha256 + "\""},
                    {"Size", std::to_string(c.Size)}});
  };
  auto release = [&](const std::vector<std::string>& extra, const std::string& kind, const std::string& key,
                     const std::string& value) {
    std::string list;
    for (Component c : Installed()) {
      if (c.Kind == kind) {
        // A new version from the served archive, so that the installer gets as far as
        // the file system.
        c.Url = archive.Url;
        c.Sha256 = archive.Sha256;
        c.Version = c.Kind == "app" ? "9.9.9" : "9.9";
      }
      list += (list.empty() ? "" : ",") + (c.Kind == kind ? object(with(text(c), key, value)) : object(text(c)));
    }
    for (const std::string& e : extra) list += "," + e;
    return manifest(kTop, "[" + list + "]");
  };
  const std::string q = "\"";
  struct Case {
    std::string label;
    std::string raw;
    const char* code;  // "" when the release applies (as a no-op)
  };
  const std::vector<Case> cases = {
      {"long app version", release({}, "app", "Version", q + longName + q), "update.applyFailed"},
      {"long runtime version", release({}, "runtime", "Version", q + longName + q), "update.applyFailed"},
      {"long runtime id", release({}, "runtime", "Id", q + longName + q), "update.applyFailed"},
      {"long shell version", release({}, "shell", "Version", q + longName + q), "update.applyFailed"},
      {"long shell id", release({}, "shell", "Id", q + longName + q), "update.applyFailed"},
      {"64 KiB address", release({}, "app", "Url", q + server_->Url("/blob/" + std::string(64u << 10, 'v')) + q),
       "update.downloadFailed"},
      {"64 KiB digest", release({}, "app", "Sha256", q + std::string(64u << 10, 'f') + q), "update.checksumMismatch"},
      {"digest not hex", release({}, "app", "Sha256", q + std::string(64, 'g') + q), "update.checksumMismatch"},
      {"file address", release({}, "app", "Url", "\"file:///etc/hostname\""), "update.downloadFailed"},
      {"ftp address", release({}, "app", "Url", "\"ftp://127.0.0.1/a.zip\""), "update.downloadFailed"},
      {"address without a scheme", release({}, "app", "Url", "\"127.0.0.1/a.zip\""), "update.downloadFailed"},
      {"blank app address", release({}, "app", "Url", "\" \""), "update.responseInvalid"},
      {"blank runtime address", release({}, "runtime", "Url", "\"\\t\""), "update.responseInvalid"},
      {"blank shell address", release({}, "shell", "Url", "\"\""), "update.responseInvalid"},
      {"blank runtime id", release({}, "runtime", "Id", "\" \""), "update.responseInvalid"},
      {"runtime id null", release({}, "runtime", "Id", "null"), "update.responseInvalid"},
      {"required plug-in", release({R"({"Kind":"plugin","Id":"p","Version":"1","Required":true})"}, "", "", ""),
       "update.componentUnsupported"},
      {"required unknown kind", release({R"({"Kind":"../..","Id":"..","Version":"..","Required":true})"}, "", "", ""),
       "update.componentUnsupported"},
      // Accepted, with everything in place: nothing is downloaded or written.
      {"8 MiB notes", manifest(with(kTop, "Notes", q + huge + q), "[" + object(text(Installed()[1])) + "]"), ""},
      {"8 MiB latest", manifest(with(kTop, "Latest", q + huge + q), "[" + object(text(Installed()[1])) + "]"), ""},
      {"deep nesting in an unknown member",
       manifest(with(kTop, "Notes", "\"n\",\"Extra\":" + nested(100000, "[", "", "]")),
                "[" + object(text(Installed()[1])) + "]"),
       ""},
      {"optional unknown kind with a climbing version",
       release({R"({"Kind":"extra","Id":"../../x","Version":"..\\..","Url":"file:///etc/passwd"})"}, "", "", ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = desktop::ParseRelease(c.raw);
    ASSERT_TRUE(parsed.has_value()) << "refused by the parser already";
    const Tree was = Snapshot();
    calls_.clear();
    er::Error err = desktop::ApplyRelease(ctx_, Install(), *parsed, progress_);
    if (*c.code == '\0') {
      EXPECT_THAT(err, Succeeded());
      EXPECT_EQ(changes(was, Snapshot()), "");
    } else {
      ExpectRefusedUntouched(err, c.code, was);
    }
    if (std::string_view(c.code) != "update.applyFailed" && std::string_view(c.code) != "update.checksumMismatch") {
      EXPECT_TRUE(calls_.empty()) << "nothing is downloaded";
    }
  }
}

// An address of 8 MiB, past what the HTTP library accepts.
TEST_F(HostileInputTest, HugeAddressIsRefused) {
  if (platform::kWindowsPaths) {
    GTEST_SKIP() << "under Wine the WinHTTP request for an 8 MiB address does not end (stopped after 4 minutes)";
  }
  ASSERT_NO_FATAL_FAILURE(InstallBase());
  Component c = Unserved("app", "", "9.9.9");
  c.Url = server_->Url("/blob/" + std::string(8u << 20, 'u'));
  auto parsed = desktop::ParseRelease(manifest(
      kTop,
      "[" + base::json::Value({{"Kind", c.Kind}, {"Version", c.Version}, {"Url", c.Url}, {"Sha256", c.Sha256}}).dump() +
          "]"));
  ASSERT_TRUE(parsed.has_value());
  const Tree was = Snapshot();
  ExpectRefusedUntouched(desktop::ApplyRelease(ctx_, Install(), *parsed, progress_), "update.downloadFailed", was);
  EXPECT_TRUE(calls_.empty());
}

// Directory names from the manifest that would climb, nest or name a drive or stream:
// the parser refuses them, and ApplyRelease does too when handed such a release
// directly.
TEST_F(HostileInputTest, PathElementsInIdsAndVersions) {
  ASSERT_NO_FATAL_FAILURE(InstallBase());
  const std::vector<std::string> values = {"..", " .. ", ".",         "a/b",     "a\\b",       "/", "\\",
                                           "C:", "a:b",  "..\\..\\x", "../../x", "x/../../..", "",  " \t "};
  struct Field {
    const char* kind;
    const char* key;  // "Id" or "Version"
  };
  const std::vector<Field> fields = {
      {"app", "Version"}, {"runtime", "Id"}, {"runtime", "Version"}, {"shell", "Id"}, {"shell", "Version"}};
  for (const Field& f : fields) {
    for (const std::string& v : values) {
      // A blank id is no path element: the runtime installer refuses it, the shell's
      // stands for "shell" (see ParsedManifestsThatApplyMustRefuse).
      if (std::string_view(f.key) == "Id" && base::TrimSpace(v).empty()) continue;
      SCOPED_TRACE(std::string(f.kind) + " " + f.key + " \"" + v + "\"");
      std::vector<Component> list = Installed();
      std::string components;
      for (Component& c : list) {
        if (c.Kind == f.kind) (std::string_view(f.key) == "Id" ? c.Id : c.Version) = v;
        base::json::Value j = {
            {"Id", c.Id}, {"Kind", c.Kind}, {"Version", c.Version}, {"Url", c.Url}, {"Sha256", c.Sha256}};
        components += (components.empty() ? "" : ",") + j.dump();
      }
      auto parsed = desktop::ParseRelease(manifest(kTop, "[" + components + "]"));
      ASSERT_THAT(parsed, FailsWith("update.responseInvalid"));

      const Tree was = Snapshot();
      calls_.clear();
      ExpectRefusedUntouched(Apply(list), "update.responseInvalid", was);
      EXPECT_TRUE(calls_.empty());
    }
  }
}

// ---- transfers ----

using ktest::ScopedEnv;

TEST_F(HostileInputTest, TransfersThatMustFail) {
  ASSERT_NO_FATAL_FAILURE(InstallBase());
  // A good archive, stored under a name, to be reached by the addresses below.
  const std::string zip = ktest::BuildZip(Payload("app"));
  const Component good = ServeBytes("app", "", "4.0.0", zip);
  const std::string blob = good.Url.substr(good.Url.find("/blob/"));
  // The same archive as a local file: a redirect to it must not be followed.
  ktest::TempDir elsewhere("local-archive");
  const std::string local = elsewhere / "local.zip";
  ktest::writeFile(local, zip);
  std::string fileUrl = "file://" + ktest::UnixPath(local);
  if (platform::kWindowsPaths) {
    fileUrl = "file:///" + local;
    for (char& ch : fileUrl) {
      if (ch == '\\') ch = '/';
    }
  }
  auto escaped = [](const std::string& s) {
    std::string out;
    for (char ch : s) {
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' || ch == '.' || ch == '-' || ch == '_') {
        out += ch;
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[(static_cast<unsigned char>(ch) >> 4) & 15];
        out += kHex[static_cast<unsigned char>(ch) & 15];
      }
    }
    return out;
  };
  const std::string pattern100k = ktest::sha256Hex(ktest::Pattern(100000));
  const std::string pattern50k = ktest::sha256Hex(ktest::Pattern(50000));

  struct Case {
    const char* label;
    std::string url;     // a path on the test server, or an absolute address
    std::string sha256;  // "" for the archive's own
    const char* code;
    // WinHTTP (under Wine) fails the read of a body followed by more bytes than declared,
    // where libcurl ignores them: a refusal all the same.
    const char* windowsCode = nullptr;
    std::int64_t size = 0;  // the component's Size; 0 for the archive's own
  };
  const std::vector<Case> cases = {
      {"redirect loop", "/loop", "", "update.downloadFailed"},
      {"eleven redirects", "/redirect?n=11&to=" + escaped(blob), "", "update.downloadFailed"},
      {"redirect to a file", "/redirect?to=" + escaped(fileUrl), "", "update.downloadFailed"},
      {"file address", fileUrl, "", "update.downloadFailed"},
      {"status 404", "/blob/" + marker_ + "-missing.zip", "", "update.downloadFailed"},
      {"status 500 with the archive's digest", "/data?size=100000&status=500", pattern100k, "update.downloadFailed"},
      {"body shorter than declared", "/data?size=50000&length=100000", pattern50k, "update.downloadFailed"},
      {"declared length far beyond the body", "/data?size=1000&length=99999999999999",
       ktest::sha256Hex(ktest::Pattern(1000)), "update.downloadFailed"},
      // The declared length wins: the bytes after it are never read, so the digest of
      // everything sent does not match, and the digest of what was declared does but
      // names no archive. (The release's Size is the declared length: any other Size
      // refuses the answer before its body.)
      {"body longer than declared, digest of all sent", "/data?size=100000&length=50000", pattern100k,
       "update.checksumMismatch", nullptr, 50000},
      {"body longer than declared, digest of the declared part", "/data?size=100000&length=50000", pattern50k,
       "update.applyFailed", "update.downloadFailed", 50000},
      {"declared length beyond the release's size", "/data?size=100000", pattern100k, "update.downloadFailed", nullptr,
       99999},
      {"line break in the address", blob + "\r\nX-Injected: 1", "", "update.downloadFailed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Component comp = good;
    comp.Version = "4.0." + std::to_string(n++);
    comp.Url = c.url.starts_with("/") ? server_->Url(c.url) : c.url;
    if (!c.sha256.empty()) comp.Sha256 = c.sha256;
    if (c.size != 0) comp.Size = c.size;
    const Tree was = Snapshot();
    ExpectRefusedUntouched(Apply(InstalledWith(comp)),
                           platform::kWindowsPaths && c.windowsCode ? c.windowsCode : c.code, was);
  }
}

// Bodies that never end and bodies that stall: ApplyRelease downloads with a limit of
// hours, so its context ends them (here from the progress callback, once bytes came).
struct CancelCase {
  const char* label;
  std::string path;
  std::int64_t cancelAfter;  // bytes received
};

class HostileCancelTest : public HostileInputTest {
 protected:
  void Run(const std::vector<CancelCase>& cases) {
    ASSERT_NO_FATAL_FAILURE(InstallBase());
    int n = 0;
    for (const CancelCase& c : cases) {
      SCOPED_TRACE(c.label);
      auto [ctx, cancel] = base::WithCancel(ctx_);
      std::int64_t received = 0;
      progress_ = [&received, cancelAfter = c.cancelAfter, cancel](std::int64_t done, std::int64_t) {
        received = done;
        if (done >= cancelAfter) cancel();
      };
      Component comp = Unserved("app", "", "5.0." + std::to_string(n++));
      comp.Url = server_->Url(c.path);
      const Tree was = Snapshot();
      ExpectRefusedUntouched(Apply(InstalledWith(comp), ctx), "update.downloadFailed", was);
      EXPECT_GE(received, c.cancelAfter);
      // A cancel is the user's choice: the transfer's end is logged, but as no warning.
      for (const std::string& w : Warnings()) EXPECT_EQ(w.find("context canceled"), std::string::npos) << w;
    }
  }
};

TEST_F(HostileCancelTest, EndlessBodiesEndByCancellation) {
  Run({
      {"no length", "/data?size=1099511627776&length=none&chunk=65536", 1 << 20},
      {"chunked", "/data?size=1099511627776&length=chunked&chunk=65536", 1 << 20},
      {"declared huge", "/data?size=1099511627776&chunk=65536", 1 << 20},
  });
}

TEST_F(HostileCancelTest, StalledBodiesEndByCancellation) {
  std::vector<CancelCase> cases = {
      {"no length", "/data?size=1000&length=none&hang_ms=15000", 1000},
      {"declared longer", "/data?size=1000&length=5000&hang_ms=15000", 1000},
  };
  // WinHTTP under Wine hands over a chunked body only once it has ended, so no progress
  // call comes before the stall to cancel from.
  if (!platform::kWindowsPaths) cases.push_back({"chunked", "/data?size=1000&length=chunked&hang_ms=15000", 1000});
  Run(cases);
}

// The same bodies against a short time limit, through the download itself: it fails
// and leaves what arrived for its caller to delete (which the case above shows
// ApplyRelease does).
TEST_F(HostileInputTest, StalledBodiesEndAtTheTimeLimit) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  ASSERT_TRUE(platform::MkdirAll(Install()).has_value());
  const std::string dest = P(std::string(desktop::kUpdateArchiveName));
  for (const char* mode : {"none", "chunked"}) {
    SCOPED_TRACE(mode);
    Component comp = Unserved("app", "", "1.0.0");
    comp.Url = server_->Url(std::string("/data?size=1000&hang_ms=10000&length=") + mode);
    comp.Sha256 = ktest::sha256Hex(ktest::Pattern(1000));
    er::Error err = desktop::downloadAndVerifyWithin(ctx_, dest, comp, progress_, std::chrono::milliseconds(500));
    EXPECT_THAT(err, FailsWith("update.downloadFailed"));
    // What arrived before the stall, if the backend handed anything over (WinHTTP under
    // Wine keeps a chunked or unframed body until it ends).
    EXPECT_TRUE(ktest::Pattern(1000).starts_with(ktest::readFile(dest)));
    ASSERT_TRUE(platform::Remove(dest).has_value());
  }
}

// HTTPS from a certificate nothing here trusts, and from a trusted one for another host.
TEST_F(HostileInputTest, UntrustedCertificates) {
  ASSERT_NO_FATAL_FAILURE(InstallBase());
  ktest::HttpTestServer tls(true);
  ASSERT_TRUE(tls.ok()) << "the TLS test server did not start";
  // The test CA is trusted natively through CURL_CA_BUNDLE; the Windows backend trusts
  // it only when the run imported it into the Wine prefix's store.
  const std::string ca = ktest::SourceFile("tests/support/tls/ca.pem");
  ASSERT_FALSE(ca.empty());
  ScopedEnv bundle("CURL_CA_BUNDLE", ca), file("SSL_CERT_FILE", std::nullopt);
  const bool caTrusted = !platform::kWindowsPaths || platform::GetEnv("KORVEX_TEST_CA_IN_STORE") == "1";

  const std::string zip = ktest::BuildZip(Payload("app"));
  const std::string path = "/blob/" + marker_ + "-tls.zip";
  platform::HttpRequest put;
  put.method = "PUT";
  put.url = tls.Url(path);
  put.body = zip;
  put.timeout = std::chrono::seconds(30);
  auto stored = platform::HttpFetch(put);
  ASSERT_TRUE(stored && stored->response.status == 200);

  Component comp = Unserved("app", "", "6.0.0");
  comp.Sha256 = ktest::sha256Hex(zip);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"untrusted issuer, localhost", tls.TlsUrl("localhost", tls.untrustedPort(), path)},
      {"untrusted issuer, 127.0.0.1", tls.TlsUrl("127.0.0.1", tls.untrustedPort(), path)},
      {"trusted issuer, another host", tls.TlsUrl("127.0.0.1", tls.tlsPort(), path)},
      {"redirect to an untrusted issuer",
       tls.Url("/redirect?abs=0&to=") + "https%3A%2F%2Flocalhost%3A" + std::to_string(tls.untrustedPort()) + path},
  };
  for (const auto& [label, url] : cases) {
    SCOPED_TRACE(label);
    comp.Url = url;
    const Tree was = Snapshot();
    calls_.clear();
    ExpectRefusedUntouched(Apply(InstalledWith(comp)), "update.downloadFailed", was);
    EXPECT_TRUE(calls_.empty()) << "no byte of the body arrives";
  }
  // The same archive from the trusted certificate installs: the refusals above are the
  // certificates' doing.
  if (caTrusted) {
    comp.Url = tls.TlsUrl("localhost", tls.tlsPort(), path);
    er::Error err = Apply(InstalledWith(comp));
    ASSERT_THAT(err, Succeeded());
    EXPECT_EQ(desktop::ReadState(Install()).CurrentApp, "app/korvex/6.0.0");
  }
}

}  // namespace
