/*
 * Checks the path from a release manifest to the decision whether anything must be installed.
 * ParseRelease either returns the values as they were sent or fails with one fixed code; helpers
 * then normalise, pick out and order the components, and NeedsComponentApply compares them with an
 * install directory on disk. Many tests walk a table whose row name or input appears in the
 * failure message, so a new rule usually means a new row. The install tests share three component
 * constants with installAll, and the two must describe the same versions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_names.h"
#include "desktop/install/in_place.h"
#include "desktop/install/layout.h"
#include "desktop/install/state.h"
#include "desktop/release/release.h"
#include "desktop/release/release_internal.h"
#include "error_matchers.h"
#include "test_util.h"

namespace {

using ktest::FailsWith;

using desktop::Component;

// A manifest around the given components text, everything else valid.
std::string manifest(const std::string& components, const std::string& latest = "\"1.2.0\"") {
  // Both arguments are pasted in as raw JSON, so latest must bring its own quotes and components
  // may be malformed on purpose. An empty components string gives "Components":[], which the "no
  // components" row relies on.
  return R"({"Latest":)" + latest + R"(,"ManifestVersion":1,"Components":[)" + components + "]}";
}

// Passes the checks by itself, so a row built around it can be refused only for what the row adds.
constexpr const char* kApp = R"({"Kind":"app","Version":"1.2.0","Url":"u","Sha256":"s"})";

// The valid app goes first: a refusal then comes from the extra component and not from a missing
// app, and an accepted manifest holds two components.
std::string with(const std::string& extra) { return manifest(std::string(kApp) + "," + extra); }

TEST(ParseReleaseTest, Refusals) {
  // 9223372036854775808 is one more than the largest signed 64-bit number, and 1.0 is refused as a
  // manifest version although it equals 1. The row with a numeric Kind keeps a valid app behind
  // it, so the type alone causes the refusal. App, runtime and shell versions, and runtime and
  // shell ids, must each be a single path element: "6/1" and ".." fail, the latter even with
  // blanks around it. In the raw string, 6\\1 is a JSON escape for one backslash.
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"not JSON", "{\"Latest\":"},
      {"empty input", ""},
      {"trailing garbage", manifest(kApp) + " x"},
      {"an array", "[" + manifest(kApp) + "]"},
      {"a string", "\"manifest\""},
      {"null", "null"},
      {"manifest version 2", R"({"Latest":"1","ManifestVersion":2,"Components":[{"Kind":"app","Version":"1"}]})"},
      {"manifest version missing", R"({"Latest":"1","Components":[{"Kind":"app","Version":"1"}]})"},
      {"manifest version as a string",
       R"({"Latest":"1","ManifestVersion":"1","Components":[{"Kind":"app","Version":"1"}]})"},
      {"manifest version with a fraction",
       R"({"Latest":"1","ManifestVersion":1.0,"Components":[{"Kind":"app","Version":"1"}]})"},
      {"size with a fraction", manifest(R"({"Kind":"app","Version":"1","Size":1.5})")},
      {"size beyond 64 bits", manifest(R"({"Kind":"app","Version":"1","Size":9223372036854775808})")},
      {"required as a string", manifest(R"({"Kind":"app","Version":"1","Required":"true"})")},
      {"kind as a number", manifest(R"({"Kind":1,"Version":"1"},)" + std::string(kApp))},
      {"mandatory as a number",
       R"({"Latest":"1","ManifestVersion":1,"Mandatory":1,"Components":[{"Kind":"app","Version":"1"}]})"},
      {"components not a list", R"({"Latest":"1","ManifestVersion":1,"Components":{"Kind":"app","Version":"1"}})"},
      {"component not an object", manifest(std::string(kApp) + ",1")},
      {"blank latest", manifest(kApp, "\" \\t \"")},
      {"empty latest", manifest(kApp, "\"\"")},
      {"latest missing", R"({"ManifestVersion":1,"Components":[{"Kind":"app","Version":"1"}]})"},
      {"no components", manifest("")},
      {"components null", R"({"Latest":"1","ManifestVersion":1,"Components":null})"},
      {"only a shell", manifest(R"({"Kind":"shell","Id":"shell","Version":"1"})")},
      {"app kind misspelt", manifest(R"({"Kind":"apps","Version":"1"})")},
      {"app version blank", manifest(R"({"Kind":"app","Version":"  "})")},
      {"app version missing", manifest(R"({"Kind":"app"})")},
      {"app version dot", manifest(R"({"Kind":"App","Version":"."})")},
      {"app version with a colon", manifest(R"({"Kind":"app","Version":"c:1"})")},
      {"runtime version dot-dot", with(R"({"Kind":"runtime","Id":"ffmpeg","Version":".."})")},
      {"runtime version dot-dot with blanks", with(R"({"Kind":"runtime","Id":"ffmpeg","Version":" .. "})")},
      {"runtime version with a backslash", with(R"({"Kind":"runtime","Id":"ffmpeg","Version":"6\\1"})")},
      {"runtime version with a slash", with(R"({"Kind":" RUNTIME ","Id":"ffmpeg","Version":"6/1"})")},
      {"runtime id dot-dot", with(R"({"Kind":"runtime","Id":"..","Version":"6.1"})")},
      {"shell version blank", with(R"({"Kind":"shell","Id":"shell","Version":""})")},
      {"shell id with a slash", with(R"({"Kind":"shell","Id":"a/b","Version":"1.0.0"})")},
      {"shell id with a colon", with(R"({"Kind":"shell","Id":"C:","Version":"1.0.0"})")},
  };
  for (const auto& c : cases) {
    const auto r = desktop::ParseRelease(c.raw);
    // ASSERT rather than EXPECT, since the two checks below read r.error(), which needs a failed
    // result.
    ASSERT_THAT(r, FailsWith("update.responseInvalid")) << c.name;
    EXPECT_TRUE(r.error().GetParams().empty()) << c.name;
    // The text has to be the bare code, so a parser's message added to it would fail this
    // comparison.
    EXPECT_EQ(r.error().Text(), "update.responseInvalid") << c.name << ": the decoding error is not kept";
  }
}

TEST(ParseReleaseTest, Acceptances) {
  // The path rules depend on the kind. A plug-in may have a blank version and an unknown kind may
  // say "..", while a shell or a runtime with such a version is refused above. The app's Id is not
  // checked either, so "../.." passes there. A JSON null stands for a value that was not sent: a
  // null Size is no type error, and a null component still counts as an entry, which is why the
  // last row expects 2.
  const struct {
    const char* name;
    std::string raw;
    // Entries the parsed list must hold, counting the app that with() puts first.
    std::size_t components;
  } cases[] = {
      {"shell with a blank id", with(R"({"Kind":"shell","Id":" ","Version":"1.0.0"})"), 2},
      {"plug-in with a blank version", with(R"({"Kind":"plugin","Id":"p","Version":""})"), 2},
      {"unknown kind with a climbing version", with(R"({"Kind":"extra","Id":"../x","Version":".."})"), 2},
      {"app id is not a path", manifest(R"({"Kind":"app","Id":"../..","Version":"1"})"), 1},
      {"app kind in capitals with blanks", manifest(R"({"Kind":" APP ","Version":"1"})"), 1},
      {"versions with blanks around them", with(R"({"Kind":"runtime","Id":" ffmpeg ","Version":" 6.1 "})"), 2},
      {"unknown keys",
       R"({"Latest":"1","ManifestVersion":1,"Extra":{"a":[1,2]},)"
       R"("Components":[{"Kind":"app","Version":"1","Signature":"x"}]})",
       1},
      {"nulls leave fields empty",
       R"({"Latest":"1","Min":null,"Mandatory":null,"ManifestVersion":1,)"
       R"("Components":[{"Kind":"app","Version":"1","Size":null,"Required":null}]})",
       1},
      {"a null component", manifest(std::string(kApp) + ",null"), 2},
  };
  for (const auto& c : cases) {
    const auto r = desktop::ParseRelease(c.raw);
    // Stops the test before r-> is used on a failed result.
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->Components.size(), c.components) << c.name;
  }
}

TEST(ParseReleaseTest, DeltasAreReadAsStrictlyAsTheirComponent) {
  // Takes the raw text of the Deltas value, so a row can put a string or an object where the list
  // belongs.
  auto appWith = [](const std::string& deltas) {
    return manifest(R"({"Kind":"app","Version":"1.1.0","Url":"u","Sha256":"s","Size":9,"Deltas":)" + deltas + "}");
  };
  // A complete entry, used alone and next to bad ones. Its digest is in capitals and is expected
  // back in capitals.
  const std::string good = R"({"From":"1.0.0","Url":"https://x/d.zip","Sha256":"AB","Size":3})";
  // One bad entry refuses the whole manifest, even behind a good one. In the last row Size is
  // written -1e3: the value is the whole number -1000, but the exponent form is not taken as an
  // integer, just as 1.5 is not.
  const struct {
    const char* name;
    std::string raw;
  } refused[] = {
      {"deltas not a list", appWith(good)},
      {"deltas a string", appWith(R"("1.0.0")")},
      {"an entry that is a string", appWith("[" + good + R"(,"d.zip"])")},
      {"an entry that is a list", appWith("[[]]")},
      {"From as a number", appWith(R"([{"From":1,"Url":"u","Sha256":"s","Size":1}])")},
      {"Url as an object", appWith(R"([{"From":"1","Url":{},"Sha256":"s","Size":1}])")},
      {"Sha256 as a bool", appWith(R"([{"From":"1","Url":"u","Sha256":true,"Size":1}])")},
      {"Size as a string", appWith(R"([{"From":"1","Url":"u","Sha256":"s","Size":"1"}])")},
      {"Size with a fraction", appWith(R"([{"From":"1","Url":"u","Sha256":"s","Size":1.5}])")},
      {"a bad entry after a good one", appWith("[" + good + R"(,{"Size":-1e3}])")},
  };
  for (const auto& c : refused) {
    EXPECT_THAT(desktop::ParseRelease(c.raw), FailsWith("update.responseInvalid")) << c.name;
  }

  const struct {
    const char* name;
    std::string raw;
    // Compared whole and in order. A null entry keeps its place as a default-built Delta: the last
    // row sends three entries and expects three, with {} in the middle. The blanks in " 0.9 " and
    // the Size of -2 come through as well, so code that uses a delta has to judge such values
    // itself.
    std::vector<desktop::Delta> want;
  } accepted[] = {
      {"none", appWith("[]"), {}},
      {"null", appWith("null"), {}},
      {"one, as sent", appWith("[" + good + "]"), {{"1.0.0", "https://x/d.zip", "AB", 3}}},
      {"in manifest order, unknown keys ignored, a null entry left empty",
       appWith(R"([{"From":" 0.9 ","Url":"b","Sha256":"cd","Size":-2,"Note":1},null,)" + good + "]"),
       {{" 0.9 ", "b", "cd", -2}, {}, {"1.0.0", "https://x/d.zip", "AB", 3}}},
  };
  for (const auto& c : accepted) {
    const auto r = desktop::ParseRelease(c.raw);
    ASSERT_TRUE(r.has_value()) << c.name;
    // at(0) throws on an empty list, where [0] would be undefined behaviour.
    EXPECT_EQ(r->Components.at(0).Deltas, c.want) << c.name;
  }
}

// Decoding trims and lower-cases nothing: " App " and " ABCDEF " keep their blanks and capitals,
// although validation accepts that kind as an app. 12345678901 is beyond 32 bits (at most
// 4294967295), so it shows that Size keeps its full width, and -1 shows that a negative size
// passes. The two components sent without Required must come out false.
TEST(ParseReleaseTest, DecodesEveryFieldAsSent) {
  const std::string raw = R"({
    "Latest": " 1.2.0 ", "Min": "1.0.0", "Mandatory": true, "Notes": "fixes",
    "ManifestVersion": 1,
    "Components": [
      {"Id": "p", "Kind": "plugin", "Version": "", "Url": "https://x/p.zip", "Sha256": "AB", "Size": 0},
      {"Id": " korvex ", "Kind": " App ", "Version": " 1.2.0 ", "Url": "https://x/a.zip",
       "Sha256": " ABCDEF ", "Size": 12345678901, "Required": true},
      {"Id": "ffmpeg", "Kind": "runtime", "Version": "6.1", "Url": "https://x/r.zip", "Sha256": "00", "Size": -1}
    ]})";
  const auto r = desktop::ParseRelease(raw);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  desktop::Release want;
  want.Latest = " 1.2.0 ";
  want.Min = "1.0.0";
  want.Mandatory = true;
  want.Notes = "fixes";
  want.ManifestVersion = 1;
  // Filled by position: Id, Kind, Version, Url, Sha256, Size, Required. A new field placed among
  // these would shift the values.
  want.Components = {
      {"p", "plugin", "", "https://x/p.zip", "AB", 0, false},
      {" korvex ", " App ", " 1.2.0 ", "https://x/a.zip", " ABCDEF ", 12345678901, true},
      {"ffmpeg", "runtime", "6.1", "https://x/r.zip", "00", -1, false},
  };
  EXPECT_EQ(*r, want);
}

TEST(ParseReleaseTest, KeysMatchInAnyLetterCase) {
  // The spellings mix lower case and capitals, such as "MIN" and "KIND", so a lookup of the exact
  // name alone would miss them. Parsing succeeds only if the required members are matched too: a
  // missed "latest" or "manifestversion" is a refusal.
  const std::string raw = R"({"latest":"2.0","MIN":"1.0","mandatory":true,"notes":"n","manifestversion":1,)"
                          R"("components":[{"id":"i","KIND":"app","version":"2.0","url":"u","sha256":"h",)"
                          R"("size":7,"required":true}]})";
  const auto r = desktop::ParseRelease(raw);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Latest, "2.0");
  EXPECT_EQ(r->Min, "1.0");
  EXPECT_TRUE(r->Mandatory);
  EXPECT_EQ(r->Notes, "n");
  ASSERT_EQ(r->Components.size(), 1u);
  // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(r->Components[0], (Component{"i", "app", "2.0", "u", "h", 7, true}));
}

// The member-name rule, held against the table the release tool's verify is run on too.
TEST(ParseReleaseTest, MemberNamesAsTheReleaseToolReadsThem) {
  // The included file supplies the string literal itself, so the include has to stand between the
  // = and the semicolon.
  constexpr const char* kTable =
#include "support/manifest_members.inc"
      ;
  auto table = base::json::Parse(kTable);
  ASSERT_TRUE(table.has_value()) << table.error();
  // A floor on the row count: without it an emptied table would pass with no manifest checked.
  ASSERT_GE(table->size(), 8u);
  for (const auto& c : *table) {
    const std::string label = c.at("label").get<std::string>();
    const std::string raw = c.at("manifest").get<std::string>();
    const auto r = desktop::ParseRelease(raw);
    // A null serial marks a manifest that must be refused, and CaseTwinMembers must then name a
    // pair, which ties the refusal to its cause. Otherwise the serial must match and no pair may
    // be found.
    if (c.at("serial").is_null()) {
      EXPECT_THAT(r, FailsWith("update.responseInvalid")) << label;
      EXPECT_NE(base::json::CaseTwinMembers(raw), "") << label;
    } else {
      ASSERT_TRUE(r.has_value()) << label;
      EXPECT_EQ(r->Serial, c.at("serial").get<std::int64_t>()) << label;
      EXPECT_EQ(desktop::componentKind(r->Components.at(0)), "app") << label;
      EXPECT_EQ(base::json::CaseTwinMembers(raw), "") << label;
    }
  }
  // The pair is found inside a nested object, not just at the top level, and is reported in the
  // spelling and order of the text.
  EXPECT_EQ(base::json::CaseTwinMembers(R"({"a":{"Id":1,"ID":2}})"), R"("Id" and "ID")");
}

TEST(PlainPathElementTest, Table) {
  // A plain element names one entry directly inside its parent directory. Three dots are an
  // ordinary name, since only "." and ".." are special. Both slashes and the colon are refused,
  // and the table makes no exception for a platform.
  const struct {
    const char* name;
    bool plain;
  } cases[] = {
      {"1.2.0", true}, {"korvex", true}, {"...", true}, {".hidden", true}, {"名前", true},
      {"a b", true},   {"", false},      {".", false},  {"..", false},     {"a/b", false},
      {"a\\b", false}, {"c:", false},    {"/", false},  {"x:y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::isPlainPathElement(c.name), c.plain) << "\"" << c.name << "\"";
}

TEST(ComponentKindTest, NormalisedKindAndRank) {
  // A kind loses its outer blanks and its capitals, but inner blanks stay, so "plug in" matches
  // nothing and gets rank 9. The ranks give the order of applying: shell 0, app 1, runtime 2,
  // plug-in 3, and 9 for the unknown kinds here.
  const struct {
    const char* kind;
    const char* normalised;
    int rank;
  } cases[] = {
      {" App ", "app", 1},
      {"RUNTIME", "runtime", 2},
      {"\tShell\n", "shell", 0},
      {"Plugin", "plugin", 3},
      {"\u00a0app\u3000", "app", 1},   // Unicode white space is trimmed too
      {"RUNT\u0130ME", "runtime", 2},  // the dotted capital I lower-cases to 'i'
      {"plug in", "plug in", 9},
      {"extra", "extra", 9},
      {"", "", 9},
      {"a pp", "a pp", 9},
  };
  for (const auto& c : cases) {
    const std::string kind = desktop::componentKind(Component{.Kind = c.kind});
    EXPECT_EQ(kind, c.normalised) << c.kind;
    // Ranked from the normalised text, not from c.kind: the test promises nothing about what
    // applyOrder does with " App ".
    EXPECT_EQ(desktop::applyOrder(kind), c.rank) << c.kind;
  }
}

TEST(FindAppComponentTest, FirstAppInListOrder) {
  const std::vector<Component> list = {
      {.Id = "s", .Kind = "shell", .Version = "1"},
      {.Id = "first", .Kind = " APP ", .Version = "1"},
      {.Id = "second", .Kind = "app", .Version = "2"},
  };
  // The blanks and capitals in " APP " must not hide the first app; an exact match would return
  // "second".
  EXPECT_EQ(desktop::FindAppComponent(list), list[1]);
  // "application" only begins with the right letters, so the whole kind has to match. A list
  // without an app gives nullopt, as an empty one does.
  EXPECT_EQ(desktop::FindAppComponent({list[0], {.Kind = "application"}}), std::nullopt);
  EXPECT_EQ(desktop::FindAppComponent({}), std::nullopt);
}

TEST(SortedComponentsTest, StableByApplyOrder) {
  // The ranks in list order are 3, 1, 2, 0, 9, 2. Sorted they are 0, 1, 2, 2, 3, 9, that is S, A,
  // R1, R2, P, X, with R1 ahead of R2 because it came first.
  const std::vector<Component> list = {
      {.Id = "P", .Kind = "plugin"},  {.Id = "A", .Kind = "app"},   {.Id = "R1", .Kind = "runtime"},
      {.Id = "S", .Kind = " Shell "}, {.Id = "X", .Kind = "extra"}, {.Id = "R2", .Kind = "RUNTIME"},
  };
  // Taken before the call so that a sort in place would show.
  const std::vector<Component> before = list;
  std::vector<std::string> ids;
  for (const auto& c : desktop::SortedComponents(list)) ids.push_back(c.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"S", "A", "R1", "R2", "P", "X"}));
  EXPECT_EQ(list, before) << "the input keeps its order";

  // Among unknown kinds (one rank) the manifest's order stands.
  ids.clear();
  for (const auto& c : desktop::SortedComponents(
           {{.Id = "z", .Kind = "zeta"}, {.Id = "a", .Kind = "alpha"}, {.Id = "y", .Kind = "zeta"}})) {
    ids.push_back(c.Id);
  }
  // An order by kind name would put "a" first, as its kind is "alpha".
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "y"}));
  EXPECT_TRUE(desktop::SortedComponents({}).empty());

  // Long enough that an unstable sort would partition rather than insert.
  const char* kinds[] = {"extra", "plugin", "runtime", "app", "shell"};
  std::vector<Component> many;
  // The step of 7 mixes the kinds: i = 0, 1, 2, 3, 4 picks entries 0, 2, 4, 1, 3. Each of the five
  // kinds turns up 12 times, and Id keeps the input position for the check below.
  for (int i = 0; i < 60; ++i) many.push_back({.Id = std::to_string(i), .Kind = kinds[(i * 7) % 5]});
  const auto sorted = desktop::SortedComponents(many);
  ASSERT_EQ(sorted.size(), many.size());
  // Comparing neighbours is enough to prove the whole order. Ranks may not fall, and within one
  // rank the Ids, which are input positions, must rise. std::stoi compares them as numbers, since
  // as text "10" comes before "9".
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const int prevRank = desktop::applyOrder(desktop::componentKind(sorted[i - 1]));
    const int rank = desktop::applyOrder(desktop::componentKind(sorted[i]));
    ASSERT_LE(prevRank, rank) << i;
    if (prevRank == rank) {
      EXPECT_LT(std::stoi(sorted[i - 1].Id), std::stoi(sorted[i].Id)) << i;
    }
  }
}

TEST(UnsupportedRequiredKindTest, Table) {
  // Only required components count; optional ones pass whatever their kind. A plug-in has a rank
  // of its own in applyOrder but is still unsupported here, like an unknown or empty kind.
  const struct {
    const char* kind;
    bool required;
    bool unsupported;
  } cases[] = {
      {"plugin", true, true}, {" Plugin ", true, true}, {"extra", true, true},
      {"", true, true},       {"extra", false, false},  {"plugin", false, false},
      {"app", true, false},   {"runtime", true, false}, {"SHELL", true, false},
  };
  for (const auto& c : cases) {
    // The supported app stands first, so the answer has to come from looking beyond the first
    // entry.
    const std::vector<Component> list = {{.Kind = "app", .Version = "1"}, {.Kind = c.kind, .Required = c.required}};
    EXPECT_EQ(desktop::UnsupportedRequiredKind(list), c.unsupported) << c.kind << " required=" << c.required;
  }
  EXPECT_FALSE(desktop::UnsupportedRequiredKind({}));
}

// ---- NeedsComponentApply against a real install directory ----

const Component kAppC{.Id = "korvex", .Kind = "app", .Version = "2.0.0"};
const Component kRuntimeC{.Id = "ffmpeg", .Kind = "runtime", .Version = "6.1"};
const Component kShellC{.Id = "shell", .Kind = "shell", .Version = "1.0.0"};

// The text goes into the JSON unescaped. A row that wants one backslash in a pointer writes four
// in the C++ literal: the compiler leaves two, and the JSON reader makes one of them. An empty
// shell leaves the key out altogether, which is how a row asks for no current shell.
void writeState(const std::string& install, const std::string& app, const std::string& shell) {
  std::string json = "{\"schemaVersion\":1,\"currentApp\":\"" + app + "\"";
  if (!shell.empty()) json += ",\"currentShell\":\"" + shell + "\"";
  ktest::writeFile(base::path::Join({install, "state.json"}), json + "}");
}

// The app 2.0.0, the runtime ffmpeg/6.1 and the shell shell/1.0.0 installed and current.
void installAll(const std::string& install) {
  ktest::writeFile(base::path::Join({install, "app", "korvex", "2.0.0", "korvex.exe"}), "app");
  ktest::writeFile(base::path::Join({install, "runtime", "ffmpeg", "6.1", "ffmpeg.exe"}), "rt");
  // The shell's programs go into the install root. No shell/shell/1.0.0 directory is made, and the
  // table still expects the shell to count as in place: the pointer and these two files decide.
  ktest::writeFile(base::path::Join({install, "update.exe"}), "u");
  ktest::writeFile(base::path::Join({install, "launcher.exe"}), "l");
  writeState(install, "app/korvex/2.0.0", "shell/shell/1.0.0");
}

// The ASSERT returns only from this helper, so a failed removal is reported but the calling row
// runs on.
void removePath(const std::string& install, const std::string& rel) {
  auto s = platform::RemoveAll(base::path::Join({install, rel}));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
}

TEST(NeedsComponentApplyTest, AgainstAnInstallDirectory) {
  using Arrange = std::function<void(const std::string&)>;
  const Arrange nothing = [](const std::string&) {};
  const std::vector<Component> all = {kAppC, kRuntimeC, kShellC};
  // Works on a copy, so the shared list stays as it is for the other rows.
  auto plus = [&](Component extra) {
    auto l = all;
    l.push_back(std::move(extra));
    return l;
  };
  // The rows show what each kind depends on. An app needs its program on disk and the state
  // pointing at its version; a runtime needs only its program; a shell needs its pointer and both
  // programs in the root. An optional plug-in is passed over, but an optional unknown kind still
  // asks for an apply.
  const struct {
    const char* name;
    Arrange arrange;  // applied after installAll
    std::vector<Component> components;
    // The app's pointer may use backslashes and have outer blanks, but its letter case must match;
    // the shell's pointer must match byte for byte. A shell with a blank id counts as in place
    // when no shell is current, and as needed while shell/shell/1.0.0 is.
    bool needs;
  } cases[] = {
      {"empty list", nothing, {}, false},
      {"everything in place", nothing, all, false},
      {"optional plug-in", nothing, plus({.Kind = "plugin", .Version = "9"}), false},
      {"required plug-in", nothing, plus({.Kind = "plugin", .Version = "9", .Required = true}), true},
      {"optional unknown kind", nothing, plus({.Kind = "extra", .Version = "9"}), true},
      {"required unknown kind", nothing, plus({.Kind = "extra", .Version = "9", .Required = true}), true},
      {"kinds and versions with blanks",
       nothing,
       {{.Kind = " APP ", .Version = " 2.0.0 "},
        {.Id = " ffmpeg ", .Kind = "Runtime", .Version = "6.1 "},
        {.Id = "shell ", .Kind = "SHELL", .Version = " 1.0.0"}},
       false},
      {"app id plays no part", nothing, {{.Id = "other", .Kind = "app", .Version = "2.0.0"}}, false},
      {"app version not installed", nothing, {{.Kind = "app", .Version = "3.0.0"}}, true},
      {"app installed but not current",
       [](const std::string& d) {
         // Puts 3.0.0 on disk while the state still names 2.0.0, so the pointer alone gives the
         // answer.
         ktest::writeFile(base::path::Join({d, "app", "korvex", "3.0.0", "korvex.exe"}), "app");
       },
       {{.Kind = "app", .Version = "3.0.0"}},
       true},
      {"app current but its directory lacks the program",
       [](const std::string& d) { removePath(d, "app/korvex/2.0.0/korvex.exe"); },
       {kAppC},
       true},
      {"app program one single folder down",
       [](const std::string& d) {
         // Moves the program from the version directory into bin below it, which must still count
         // as installed.
         removePath(d, "app/korvex/2.0.0/korvex.exe");
         ktest::writeFile(base::path::Join({d, "app", "korvex", "2.0.0", "bin", "korvex.exe"}), "app");
       },
       {kAppC},
       false},
      {"app pointer with backslashes and blanks",
       [](const std::string& d) { writeState(d, " app\\\\korvex\\\\2.0.0 ", ""); },
       {kAppC},
       false},
      {"app pointer in another letter case",
       [](const std::string& d) { writeState(d, "App/Korvex/2.0.0", ""); },
       {kAppC},
       true},
      {"no state file", [](const std::string& d) { removePath(d, "state.json"); }, {kAppC}, true},
      {"runtime program missing",
       [](const std::string& d) { removePath(d, "runtime/ffmpeg/6.1/ffmpeg.exe"); },
       {kRuntimeC},
       true},
      {"runtime needs no state", [](const std::string& d) { removePath(d, "state.json"); }, {kRuntimeC}, false},
      {"runtime of another id", nothing, {{.Id = "av", .Kind = "runtime", .Version = "6.1"}}, true},
      {"shell not current",
       [](const std::string& d) { writeState(d, "app/korvex/2.0.0", "shell/shell/0.9.0"); },
       {kShellC},
       true},
      {"shell without update.exe", [](const std::string& d) { removePath(d, "update.exe"); }, {kShellC}, true},
      {"shell without launcher.exe", [](const std::string& d) { removePath(d, "launcher.exe"); }, {kShellC}, true},
      {"shell with a blank id and no current shell",
       [](const std::string& d) { writeState(d, "app/korvex/2.0.0", ""); },
       {{.Id = " ", .Kind = "shell", .Version = "1.0.0"}},
       false},
      {"shell with a blank id while a shell is current", nothing, {{.Kind = "shell", .Version = "1.0.0"}}, true},
      {"shell pointer compared byte for byte",
       [](const std::string& d) { writeState(d, "app/korvex/2.0.0", "shell\\\\shell\\\\1.0.0"); },
       {kShellC},
       true},
  };
  for (const auto& c : cases) {
    // A new directory for each row, since the arrange steps delete and overwrite files.
    ktest::TempDir dir("release");
    // The blank and the non-ASCII letters make each row a check of path handling too.
    const std::string install = dir / "Korvex Ünïcode";
    installAll(install);
    // Has to follow installAll, which would otherwise put back what the row removed.
    c.arrange(install);
    EXPECT_EQ(desktop::NeedsComponentApply(install, c.components), c.needs) << c.name;
  }
}

TEST(NeedsComponentApplyTest, EmptyInstallDirectoryNeedsEverything) {
  ktest::TempDir dir("release");
  // One component per call: in a joint list, one that is missing could hide a wrong answer for
  // another.
  for (const Component& c : {kAppC, kRuntimeC, kShellC}) {
    EXPECT_TRUE(desktop::NeedsComponentApply(dir.path(), {c})) << c.Kind;
  }
  // An optional plug-in asks for nothing even when nothing is installed.
  EXPECT_FALSE(desktop::NeedsComponentApply(dir.path(), {{.Kind = "plugin"}}));
  EXPECT_FALSE(desktop::NeedsComponentApply(dir / "missing", {})) << "an empty list never needs anything";
}

}  // namespace
