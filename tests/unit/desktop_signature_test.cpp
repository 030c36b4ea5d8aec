/*
 * Checks the signed statement that a desktop release carries, from the exact text under the
 * signature to the serial floor kept in state.json. Small builder functions return releases with
 * fixed signatures; a test copies one, changes a field and compares the verdict, so the copy still
 * carries the signature of the unchanged text. Tests in the plain suite call the text, parsing,
 * key and expiry functions directly, while those on the install fixture also look at logged
 * warnings, error codes and files on disk. The floor links the apply tests: an accepted statement
 * raises it, and a later one with a lower serial is refused. The moment of checking is passed in,
 * so verdicts on expiry do not depend on the day of the run.
 */
#include "desktop/release/signature_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"
#include "desktop/apply/apply.h"
#include "desktop/apply/apply_internal.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop/release/release_internal.h"
#include "desktop_install_fixture.h"
#include "error_matchers.h"
#include "platform/fs.h"

namespace {

using desktop::Component;
using desktop::Release;
using desktop::StatementProblem;
using ktest::FailsWith;
using ktest::Succeeded;
using Clock = std::chrono::system_clock;

// The repository's test key (tests/support/release-key) and a second one. The statements below
// were made with `korvex-release make --sign-key` over archives of these digests and sizes: the
// shell's check is held against the release tool's signing.
constexpr const char* kTestKey =
    "BJnvWSulAxrtvZ2Bj/hSw+4AzTIFkIumnI2srnPdYX+eHkGeoJUMY99ULh/SPcxMnW13A/QdUc8WuhJg9/XSoZw=";
constexpr const char* kOtherKey =
    "BNbmc/apLrjoIAY5lyyxo20uNbb4kHpNwhuDd3JTDcOEVeCmyL16jubhTXTbGqv8tP/PdZYuhaa4zRqzdUWeWZQ=";

// Url is the same for each component and lies outside the signature, so tests that download
// replace it freely. The other fields set here are signed: changing one in the builders below
// means signing the releases again. Deltas stay empty and enter the signed text as the count 0.
Component component(const char* kind, const char* id, const char* version, const char* sha256, std::int64_t size) {
  return Component{.Id = id,
                   .Kind = kind,
                   .Version = version,
                   .Url = "https://files.example/a.zip",
                   .Sha256 = sha256,
                   .Size = size,
                   .Required = true};
}
Component shell11() {
  return component("shell", "korvex-shell", "1.1.0", "8cbcfb71f0658f28c8905805c39e886904c719d1c5c9861baa3cf7b7ebb430f0",
                   333);
}
Component app11() {
  return component("app", "korvex", "1.1.0", "e9ce84d63bfcad936a025d52c235905abbdd14c81a315ad5d4908a5fba4482f0", 17);
}
Component runtime61() {
  return component("runtime", "ffmpeg", "6.1", "ccffee67a97b352e283b136ddd75959532fd38f28d792d025d7ac7a44e8c8613", 19);
}
Component shell10() {
  return component("shell", "korvex-shell", "1.0.0", "a0a31ebccb78fefe47c71e2a8c5bb3b810a5a429f6704ffb7db629a0606184c0",
                   333);
}
Component app10() {
  return component("app", "korvex", "1.0.0", "b3bb84a30ddcab55f58129cb9c1c90cbf16a5fa4554d1b21683423633498b95a", 17);
}
Component runtime60() {
  return component("runtime", "ffmpeg", "6.0", "74c4753463bff59a0f030417746a595cd78be92b3d070b429a1190af2db02391", 19);
}

// The order of components matters, because the signed text lists them in the order of the vector.
// The designated initializers have to follow the declaration order of Release, as C++20 requires.
// ManifestVersion is not part of the signed text.
Release statement(const char* latest, std::int64_t serial, const char* expires, const char* platform,
                  std::vector<Component> components, const char* signature) {
  return Release{.Latest = latest,
                 .ManifestVersion = 1,
                 .Components = std::move(components),
                 .Platform = platform,
                 .Serial = serial,
                 .Expires = expires,
                 .Signature = signature};
}

// 1.1.0 under serial 5, never expiring, by the test key.
Release current() {
  // Tests change these components by index: 0 is the shell, 1 the app, 2 the runtime. Keep that
  // order, for the signature and for those tests.
  return statement("1.1.0", 5, "", "windows-amd64", {shell11(), app11(), runtime61()},
                   "fnU/kga6gpbNU+XrZT1fpaaH2IQ2O3Bx7TmYgvYxgmfa8uMy2FyeJ9drG/DNgATL/LqFHXu4mDhetpB/UmJVTA==");
}
// The release before it, serial 4.
Release previous() {
  return statement("1.0.0", 4, "", "windows-amd64", {shell10(), app10(), runtime60()},
                   "lT8kTxvx+QfUHuFvJgOsrI45gSSpOzA0r0MieTcQc5fDSqDrDOIGBInsD5oonoS/yn66t2mojtLf8lAROifk2w==");
}
// 1.1.0 again under serial 6, expired at the start of 2020.
Release expired() {
  // Serial 6 is above the floor of 5 that the refusal table uses, so the expiry alone decides the
  // verdict there.
  return statement("1.1.0", 6, "2020-01-01T00:00:00Z", "windows-amd64", {shell11(), app11(), runtime61()},
                   "WsH+0KaiN70X7M188x8mNPkJWqgaqwtm4lJ+WRslwAWORsnTS26je4t6/KOYj1p8/TnL+TM8cfT7dGdVxL9v+Q==");
}
// 1.1.0 again under serial 6, expiring at the end of 2099.
Release expiring() {
  return statement("1.1.0", 6, "2099-12-31T23:59:59Z", "windows-amd64", {shell11(), app11(), runtime61()},
                   "7sIparYyEmHUuC1Q2DekUHi+e7vlvNQZ/E5UzIa9nhP6c6nqGHooL4jXmrBAXz5HuQAtL1p9YPG9Tq+chYucaQ==");
}
// 1.1.0 under serial 6 for another platform.
Release forLinux() {
  // The serial is also above the floor of 5, which leaves the platform as the one reason for
  // refusal.
  return statement("1.1.0", 6, "", "linux-amd64", {shell11(), app11(), runtime61()},
                   "9HZkC9D3WCGtgpQh2ggbOg70pr7bgmyoCf3Ru6GMCD4P3EVU0Yvy9sG3SBlD+22iNBkQnwwUYjm1hz0uPkm2Ew==");
}
// App and runtime 1.1.0 under serial 5, by the other key.
Release byOtherKey() {
  return statement("1.1.0", 5, "", "windows-amd64", {app11(), runtime61()},
                   "p4LbKmZtnDYxxDI5IBY37Xr8M/bOOORF4cmeCbTZWoLWtV9krMXjHRC46sSH01uMMM6mYGt2R4AyCHnJapXeVA==");
}
// Releases of the application alone: 1.1.0 under serial 5, 1.0.0 under 4, and 1.0.0 signed again
// under 6 (how the owner rolls back a bad release).
Release appOnly11() {
  return statement("1.1.0", 5, "", "windows-amd64", {app11()},
                   "zkAucPqMoDFiH1Hae+hQSbQDfBtLVJmTtExCZTgW19O8zhhtKxJJXhVnvAT8C95r+RDBqzJE0MAPV79+p2v0PA==");
}
Release appOnly10() {
  return statement("1.0.0", 4, "", "windows-amd64", {app10()},
                   "FdruwRFc/qjYB2PhCs8FRlZH7eRsj4vDEsCvRNr3VV55zcSVTZCJeYxJRRNbjSuePMuzFTkYuk+IG7jdYKiSlw==");
}
Release appOnly10Again() {
  return statement("1.0.0", 6, "", "windows-amd64", {app10()},
                   "33ADMX0L35xuVZ312FTSb5hNCa3/niqaKyWrV0onSNyi1NAO4xpqa3cPdstaVGgOiYtJc6Jmg2ljYt/pEGkEEA==");
}

// Lies after the end of expired() in 2020 and before that of expiring() in 2099, so both keep
// their verdicts whatever the system clock says.
const Clock::time_point kNow = Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 17));

// Returns the bare verdict without logging; verifyReleaseStatement is the variant that yields an
// error code and a warning. accepted is the floor, the serial below which a release is refused,
// and its default of 0 lets any positive serial through.
StatementProblem check(const Release& r, const desktop::ReleaseKeys& keys, std::int64_t accepted = 0,
                       Clock::time_point now = kNow) {
  return desktop::checkReleaseStatement(r, keys, accepted, now);
}

// Joins keys into the form the key setting has: two entries a and b become "a;b", with no
// separator at either end.
std::string keys(std::initializer_list<const char*> list) {
  std::string s;
  for (const char* k : list) s += std::string(s.empty() ? "" : ";") + k;
  return s;
}

// The values are chosen to show that nothing is normalised: blanks around " 2.0 " and " Id " stay,
// and so does the case of "App" and "ABC". The sizes -1 and -5 stand for a size that is not
// positive and come out as "-".
TEST(ReleaseStatement, TextIsTheDocumentedLines) {
  Release r = statement(
      " 2.0 ", 7, "2030-01-02T03:04:05Z", "windows-amd64",
      {Component{.Id = " Id ",
                 .Kind = "App",
                 .Version = "1.0",
                 .Sha256 = "ABC",
                 .Size = 24,
                 .Required = true,
                 .Deltas = {{.From = " 0.9 ", .Url = "u", .Sha256 = "d1", .Size = 7}, {.From = "0.8", .Size = -1}}},
       Component{.Id = "", .Kind = "plugin", .Version = "v", .Sha256 = "", .Size = -5}},
      "");
  // Each value ends with a line feed, and a count precedes each list: 2 after Latest for the
  // components, 2 and 0 after Required for the deltas. A component gives Kind, Id, Version,
  // Sha256, Size, Required; a delta gives From, Sha256, Size. The delta's Url "u" does not appear,
  // which is why archives can move to another host without a new signature.
  EXPECT_EQ(desktop::releaseStatementText(r),
            "korvex-release-v2\nwindows-amd64\n7\n2030-01-02T03:04:05Z\n 2.0 \n2\n"
            "App\n Id \n1.0\nABC\n24\ntrue\n2\n 0.9 \nd1\n7\n0.8\n\n-\n"
            "plugin\n\nv\n\n-\nfalse\n0\n");
}

// Made by `korvex-release make --sign-key` (the test key, serial 8, never expiring) with deltas of the
// app from 1.0.0 and 0.9.0 and of the runtime from 6.0.
constexpr const char* kReleaseWithDeltas = R"json({
  "Latest": "1.1.0",
  "Min": "",
  "Mandatory": false,
  "Notes": "",
  "ManifestVersion": 1,
  "Components": [
    {
      "Id": "korvex",
      "Kind": "app",
      "Version": "1.1.0",
      "Url": "https://files.example/app-1.1.0.zip",
      "Sha256": "29abd82015f26d0ccaa26c0a74934e2805317278be0a8120b8aac42593108061",
      "Size": 17,
      "Required": true,
      "Deltas": [
        {
          "From": "1.0.0",
          "Url": "https://files.example/app-1.0.0-1.1.0.delta",
          "Sha256": "68b875e1e8c5a7c63eecc4f3be927dec7efe751e05df8db9a36cb95d3a9ca74b",
          "Size": 20
        },
        {
          "From": "0.9.0",
          "Url": "https://files.example/app-0.9.0-1.1.0.delta",
          "Sha256": "ca722217c5dce9ba8ca15e5a65943a166f92b23cb912f4af90262c2fd7697d87",
          "Size": 21
        }
      ]
    },
    {
      "Id": "ffmpeg",
      "Kind": "runtime",
      "Version": "6.1",
      "Url": "https://files.example/ffmpeg-6.1.zip",
      "Sha256": "1e536bc35e1a19fe66420d3ff9f33e5f2455ff919cb0eb17d498181bb589d6c8",
      "Size": 19,
      "Required": true,
      "Deltas": [
        {
          "From": "6.0",
          "Url": "https://files.example/ffmpeg-6.0-6.1.delta",
          "Sha256": "520b156133f9a771c61dee9dcc2009551bafb313b558256dfdcd659026660fab",
          "Size": 16
        }
      ]
    }
  ],
  "Platform": "windows-amd64",
  "Serial": 8,
  "Expires": "",
  "Signature": "gebQULjxjnqbshKMpS7R6z5sPEBigTT8reZbGqg2S6cMWEMUCY/EYdsipoR5/PzDshSu/yACxmtNGTZW12QVzA=="
})json";

// Starts from JSON rather than from a builder, so it also shows that ParseRelease hands over the
// signed values unaltered: a single changed character would break the signature.
TEST(ReleaseStatement, DeltasAreSignedInManifestOrder) {
  auto parsed = desktop::ParseRelease(kReleaseWithDeltas);
  ASSERT_TRUE(parsed.has_value());
  const Release signed_ = *parsed;
  // The fragment runs from the app's Size 17 and Required over its delta count 2 to the Kind of
  // the next component, which proves that nothing else is written between these lines.
  EXPECT_NE(desktop::releaseStatementText(signed_).find(
                "17\ntrue\n2\n"
                "1.0.0\n68b875e1e8c5a7c63eecc4f3be927dec7efe751e05df8db9a36cb95d3a9ca74b\n20\n"
                "0.9.0\nca722217c5dce9ba8ca15e5a65943a166f92b23cb912f4af90262c2fd7697d87\n21\n"
                "runtime\n"),
            std::string::npos)
      << desktop::releaseStatementText(signed_);
  const desktop::ReleaseKeys trusted = desktop::LoadReleaseKeys(kTestKey);
  // The unchanged release has to verify first; otherwise the Untrusted verdicts below would prove
  // nothing about the changes.
  EXPECT_EQ(check(signed_, trusted), StatementProblem::None);

  // Changes that keep the statement well formed end as Untrusted, because the signed text differs.
  // A control character or a size of 0 ends as Malformed, which is decided before the signature is
  // looked at. A new Url changes nothing.
  const struct {
    const char* label;
    void (*change)(Release&);
    StatementProblem want;
  } cases[] = {
      {"a delta moved to another host", [](Release& r) { r.Components[0].Deltas[0].Url = "https://mirror/d"; },
       StatementProblem::None},
      {"From changed", [](Release& r) { r.Components[0].Deltas[0].From = "1.0.1"; }, StatementProblem::Untrusted},
      {"Sha256 changed", [](Release& r) { r.Components[1].Deltas[0].Sha256 = std::string(64, '0'); },
       StatementProblem::Untrusted},
      {"Size changed", [](Release& r) { r.Components[0].Deltas[1].Size += 1; }, StatementProblem::Untrusted},
      {"the order changed", [](Release& r) { std::swap(r.Components[0].Deltas[0], r.Components[0].Deltas[1]); },
       StatementProblem::Untrusted},
      {"a delta dropped", [](Release& r) { r.Components[0].Deltas.pop_back(); }, StatementProblem::Untrusted},
      {"a delta added", [](Release& r) { r.Components[1].Deltas.push_back(r.Components[1].Deltas[0]); },
       StatementProblem::Untrusted},
      {"a delta moved to another component",
       [](Release& r) {
         // The same deltas exist afterwards, but the counts go from 2 and 1 to 1 and 2, so the
         // text differs. The copy has to be made before pop_back destroys the element that back()
         // refers to.
         r.Components[1].Deltas.push_back(r.Components[0].Deltas.back());
         r.Components[0].Deltas.pop_back();
       },
       StatementProblem::Untrusted},
      {"a line feed in From", [](Release& r) { r.Components[0].Deltas[0].From += "\n"; }, StatementProblem::Malformed},
      {"a control character in Sha256", [](Release& r) { r.Components[1].Deltas[0].Sha256 += "\x7f"; },
       StatementProblem::Malformed},
      {"Size 0", [](Release& r) { r.Components[1].Deltas[0].Size = 0; }, StatementProblem::Malformed},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next verdict.
    Release r = signed_;
    c.change(r);
    EXPECT_EQ(check(r, trusted), c.want) << c.label;
  }
}

// Needs a name of its own: GoogleTest does not allow TEST and TEST_F with different fixture
// classes in one suite, and ReleaseStatement is already used with plain TEST.
class ReleaseStatementTest : public ktest::InstallTest {};

// Each attack on the release channel, tried against a build that trusts the test key, and the
// honest releases beside them.
TEST_F(ReleaseStatementTest, AttacksAreRefusedAndHonestReleasesPass) {
  const desktop::ReleaseKeys trusted = desktop::LoadReleaseKeys(kTestKey);
  // With no key loaded the refusals below would still come out, for the wrong reason, so the count
  // is asserted first.
  ASSERT_EQ(trusted.keys.size(), 1u);
  // Two codes split the refusals: this one for a statement that cannot be believed, the other for
  // an authentic one that is too old, by serial or by expiry.
  const char* kInvalid = "update.signatureInvalid";
  const char* kStale = "update.releaseStale";
  struct Case {
    const char* label;
    Release release;
    // The floor to check against; 0 stands for an install that has accepted nothing yet.
    std::int64_t accepted;
    const char* code;  // nullptr: accepted
    // The complete text of the single warning expected for a refusal. It is not compared for
    // accepted releases, which must log nothing.
    std::string warning;
  };
  // Both the old app and the new shell come from properly signed releases. The signature covers
  // the combination, so a mixture of genuine parts fails too.
  Release mixed = current();
  mixed.Components[1] = app10();
  // Leaves the remaining components untouched, but the component count in the signed text drops
  // from 3 to 2.
  Release shellLeftOut = current();
  shellLeftOut.Components.erase(shellLeftOut.Components.begin());
  // A raised serial would pass the floor of 5, so it has to fail at the signature, which was made
  // over serial 5.
  Release serialRaised = current();
  serialRaised.Serial = 9;
  // The signed text contains the end in 2020. Removing it changes the text, so the refusal is
  // reason=untrusted and not the expiry.
  Release expiryDropped = expired();
  expiryDropped.Expires = "";
  Release runtimeOptional = current();
  runtimeOptional.Components[2].Required = false;
  Release latestChanged = current();
  latestChanged.Latest = "1.2.0";
  // Passes because Url is unsigned. What ties a download to the statement is the signed digest and
  // size, which stay as they were.
  Release movedHost = current();
  for (Component& c : movedHost.Components) c.Url = "https://mirror.example/elsewhere.zip";
  // Serial 0 alone would make a statement malformed, yet the expected reason is missing: the
  // absence of a signature is reported ahead of the other problems.
  Release madeUp = statement("1.1.0", 0, "", "", {shell11(), app11(), runtime61()}, "");
  Release madeUpSigned = madeUp;
  madeUpSigned.Platform = "windows-amd64";
  madeUpSigned.Serial = 99;
  // 64 bytes is the length a signature must have, and platform and serial are plausible by now, so
  // the refusal has to come from the verification itself.
  madeUpSigned.Signature = base::EncodeBase64(std::string(64, '\x01'));
  Release notBase64 = current();
  notBase64.Signature = "not a signature!";
  Release shortSignature = current();
  // Drops the last of the 64 signature bytes. The wrong length is reported as malformed, not as a
  // signature that fails to verify.
  shortSignature.Signature = base::EncodeBase64(base::DecodeBase64(current().Signature)->substr(0, 63));
  // The line feed moved from one field into the next: without the refusal both would share a text.
  Release lineFeed = current();
  lineFeed.Components[1].Id = "korvex\n1.1.0";
  lineFeed.Components[1].Version = "x";
  // previous() has serial 4 and its row sets the floor to 5. The signature is genuine, so the
  // serial is what refuses it.
  const std::string serialBelow = "desktop update release refused: serial 4 is below the accepted 5";
  // A row at floor 5 with current() passes because an equal serial is accepted; only a lower one
  // is refused. That lets an installed release be offered again.
  const std::vector<Case> cases = {
      {"honest: the next release", current(), 4, nullptr, ""},
      {"honest: the installed release again, same serial", current(), 5, nullptr, ""},
      {"honest: a first install accepts any serial", previous(), 0, nullptr, ""},
      {"honest: with an expiry still ahead", expiring(), 5, nullptr, ""},
      {"honest: archives moved to another host", movedHost, 5, nullptr, ""},
      {"honest: rolled back by signing the old release again", appOnly10Again(), 5, nullptr, ""},
      {"rollback: the authentic older release replayed", previous(), 5, kStale, serialBelow},
      {"freeze: made-up data naming the installed versions", madeUp, 5, kInvalid,
       "desktop update signature invalid reason=missing"},
      {"freeze: made-up data with a made-up signature", madeUpSigned, 5, kInvalid,
       "desktop update signature invalid reason=untrusted"},
      {"freeze: an expired statement replayed", expired(), 5, kStale,
       "desktop update release refused: expired at 2020-01-01T00:00:00Z"},
      {"freeze: the expiry taken out", expiryDropped, 5, kInvalid, "desktop update signature invalid reason=untrusted"},
      {"mix and match: the app of another release", mixed, 5, kInvalid,
       "desktop update signature invalid reason=untrusted"},
      {"the shell left out", shellLeftOut, 5, kInvalid, "desktop update signature invalid reason=untrusted"},
      {"the serial raised by the API", serialRaised, 5, kInvalid, "desktop update signature invalid reason=untrusted"},
      {"a required component made optional", runtimeOptional, 5, kInvalid,
       "desktop update signature invalid reason=untrusted"},
      {"Latest changed", latestChanged, 5, kInvalid, "desktop update signature invalid reason=untrusted"},
      {"a line feed inside a signed field", lineFeed, 5, kInvalid, "desktop update signature invalid reason=malformed"},
      {"another platform's release", forLinux(), 5, kInvalid, "desktop update signature invalid reason=platform"},
      {"signed by a key not trusted", byOtherKey(), 0, kInvalid, "desktop update signature invalid reason=untrusted"},
      {"not base64", notBase64, 5, kInvalid, "desktop update signature invalid reason=malformed"},
      {"63 bytes", shortSignature, 5, kInvalid, "desktop update signature invalid reason=malformed"},
  };
  for (const Case& c : cases) {
    // The warning log grows over the whole test, so the size before the call marks where this
    // case's own entries begin.
    const std::size_t before = Warnings().size();
    const er::Error err = desktop::verifyReleaseStatement(ctx_, c.release, trusted, c.accepted, kNow);
    // Fetched once into a local, because the two iterators on the next line have to come from the
    // same vector.
    const std::vector<std::string> all = Warnings();
    const std::vector<std::string> warnings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.code == nullptr) {
      EXPECT_THAT(err, Succeeded()) << c.label;
      EXPECT_TRUE(warnings.empty()) << c.label;
    } else {
      EXPECT_THAT(err, FailsWith(c.code)) << c.label;
      // Compares the whole list, so a second warning for the same refusal fails as well as a wrong
      // text.
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.label;
    }
  }
}

TEST(ReleaseStatement, ControlCharactersInAnySignedStringAreMalformed) {
  const desktop::ReleaseKeys trusted = desktop::LoadReleaseKeys(kTestKey);
  struct Field {
    const char* label;
    // Returns a reference into the release, so the loop below appends to the field itself and not
    // to a copy.
    std::string& (*at)(Release&);
  };
  const std::vector<Field> fields = {
      {"Platform", [](Release& r) -> std::string& { return r.Platform; }},
      {"Expires", [](Release& r) -> std::string& { return r.Expires; }},
      {"Latest", [](Release& r) -> std::string& { return r.Latest; }},
      {"Kind", [](Release& r) -> std::string& { return r.Components[2].Kind; }},
      {"Id", [](Release& r) -> std::string& { return r.Components[2].Id; }},
      {"Version", [](Release& r) -> std::string& { return r.Components[2].Version; }},
      {"Sha256", [](Release& r) -> std::string& { return r.Components[2].Sha256; }},
  };
  for (const Field& f : fields) {
    // Covers both edges of the range: NUL, 0x1f as the last code before the blank, and 0x7f, which
    // lies apart from the others.
    for (const char ch : {'\0', '\t', '\n', '\r', '\x1f', '\x7f'}) {
      Release r = current();
      // push_back also works for NUL; appending it as a C string would add nothing and leave the
      // release unchanged.
      f.at(r).push_back(ch);
      EXPECT_TRUE(desktop::statementMalformed(r)) << f.label << " + " << static_cast<int>(ch);
      // With a character added, Platform no longer names this platform either, but the verdict is
      // still Malformed: the form is checked before the platform is compared.
      EXPECT_EQ(check(r, trusted), StatementProblem::Malformed) << f.label << " + " << static_cast<int>(ch);
    }
  }
  // Bytes from 0x80 on are UTF-8, not control characters.
  Release r = current();
  // Where char is signed these three bytes are negative, so a comparison with 0x20 that lacks a
  // cast to unsigned char would take them for control characters. Only the form is tested, since
  // the new Latest no longer fits the signature.
  r.Latest = "1.1.0 \xe6\xb5\x8b";
  EXPECT_FALSE(desktop::statementMalformed(r));
}

// None of these values has to be signed for the test: the form is judged before the signature, so
// the verdict is Malformed where a well-formed change would give Untrusted.
TEST(ReleaseStatement, ValuesNoOwnerSigns) {
  const desktop::ReleaseKeys trusted = desktop::LoadReleaseKeys(kTestKey);
  struct Case {
    const char* label;
    void (*change)(Release&);
  };
  // The dates lie after kNow, so a parser that accepted one would not lead to Expired by chance.
  // 2027 is not a leap year, which rules out its 29 February. "+027" fills the four places of a
  // year, so a check of the length alone would miss it.
  const std::vector<Case> cases = {
      {"Serial 0", [](Release& r) { r.Serial = 0; }},
      {"Serial negative", [](Release& r) { r.Serial = -5; }},
      {"Size 0", [](Release& r) { r.Components[1].Size = 0; }},
      {"Size negative", [](Release& r) { r.Components[1].Size = -17; }},
      {"a member of the wrong type", [](Release& r) { r.StatementMistyped = true; }},
      {"Expires on a day that does not exist", [](Release& r) { r.Expires = "2027-02-29T00:00:00Z"; }},
      {"Expires with an hour 24", [](Release& r) { r.Expires = "2027-01-01T24:00:00Z"; }},
      {"Expires with a blank for T", [](Release& r) { r.Expires = "2027-01-01 00:00:00Z"; }},
      {"Expires with an offset", [](Release& r) { r.Expires = "2027-01-01T00:00:00+00:00"; }},
      {"Expires with fractions", [](Release& r) { r.Expires = "2027-01-01T00:00:00.5Z"; }},
      {"Expires in lower case", [](Release& r) { r.Expires = "2027-01-01t00:00:00z"; }},
      {"Expires with a sign", [](Release& r) { r.Expires = "+027-01-01T00:00:00Z"; }},
  };
  for (const Case& c : cases) {
    Release r = current();
    c.change(r);
    EXPECT_EQ(check(r, trusted), StatementProblem::Malformed) << c.label;
  }
}

TEST(ReleaseStatement, ExpiryIsAMomentInUtc) {
  EXPECT_EQ(desktop::parseExpires("1970-01-01T00:00:01Z"), Clock::time_point(std::chrono::seconds(1)));
  // Beyond the clock's range in either direction: the range's ends, never a wrapped-around moment.
  EXPECT_EQ(desktop::parseExpires("9999-12-31T23:59:59Z"), Clock::time_point::max());
  // On a clock that counts nanoseconds in signed 64 bits the range runs from 1677 to 2262. The
  // years 9999 and 6398 lie past its end and the year 0 before its start.
  EXPECT_EQ(desktop::parseExpires("6398-01-01T00:00:00Z"), Clock::time_point::max());
  EXPECT_EQ(desktop::parseExpires("0000-01-01T00:00:00Z"), Clock::time_point::min());
  // 2024 is a leap year, so the last second of 29 February is one second before midnight of 1
  // March.
  EXPECT_EQ(desktop::parseExpires("2024-02-29T23:59:59Z"),
            Clock::time_point(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) - std::chrono::seconds(1));
  // Up to and including its last second a statement holds; one second later it has expired.
  const desktop::ReleaseKeys trusted = desktop::LoadReleaseKeys(kTestKey);
  // Used as the moment of checking below, in place of kNow, to test both sides of the boundary.
  const Clock::time_point end = *desktop::parseExpires("2020-01-01T00:00:00Z");
  EXPECT_EQ(check(expired(), trusted, 0, end), StatementProblem::None);
  EXPECT_EQ(check(expired(), trusted, 0, end + std::chrono::seconds(1)), StatementProblem::Expired);
  // The serial is compared before the expiry; the platform before both.
  EXPECT_EQ(check(expired(), trusted, 7), StatementProblem::SerialBelow);
}

// Parsing and judging are separate steps: ParseRelease accepts a manifest with odd statement
// members and notes them in StatementMistyped, which the statement check later turns into
// Malformed.
TEST(ReleaseStatement, ManifestMembersAreReadLeniently) {
  struct Case {
    const char* label;
    const char* members;  // top-level statement members, as JSON
    Release want;
  };
  // Builds just the five members that are compared; the rest of the Release keeps its defaults.
  auto want = [](const char* platform, std::int64_t serial, const char* expires, const char* signature, bool mistyped) {
    Release r;
    r.Platform = platform;
    r.Serial = serial;
    r.Expires = expires;
    r.Signature = signature;
    r.StatementMistyped = mistyped;
    return r;
  };
  // A member of the wrong type sets the flag and keeps its default: 5.5 gives serial 0, not 5, and
  // so does 18446744073709551616, which is 2 to the 64th. null counts as absent and does not set
  // the flag. Keys are matched without regard to case.
  const std::vector<Case> cases = {
      {"absent", "", want("", 0, "", "", false)},
      {"all present", R"("Platform":"windows-amd64","Serial":12,"Expires":"","Signature":"QUJD")",
       want("windows-amd64", 12, "", "QUJD", false)},
      {"lower-case keys", R"("platform":"p","serial":3,"expires":"e","signature":"s")", want("p", 3, "e", "s", false)},
      {"nulls", R"("Platform":null,"Serial":null,"Expires":null,"Signature":null)", want("", 0, "", "", false)},
      // Older shells ignore the members; a wrong type must not refuse the manifest here either,
      // only make the statement malformed where keys are built in.
      {"a number for the signature", R"("Signature":12345)", want("", 0, "", "", true)},
      {"a string for the serial", R"("Serial":"5")", want("", 0, "", "", true)},
      {"a fraction for the serial", R"("Serial":5.5)", want("", 0, "", "", true)},
      {"a serial beyond 64 bits", R"("Serial":18446744073709551616)", want("", 0, "", "", true)},
      {"an object for the platform", R"("Platform":{"os":"windows"})", want("", 0, "", "", true)},
      {"an array for the expiry", R"("Expires":[])", want("", 0, "", "", true)},
  };
  for (const Case& c : cases) {
    // The comma is added only when there are members, since JSON allows none before the closing
    // brace.
    const std::string raw =
        std::string(R"({"Latest":"1","ManifestVersion":1,"Components":[{"Kind":"app","Version":"1"}])") +
        (*c.members ? "," : "") + c.members + "}";
    auto r = desktop::ParseRelease(raw);
    // Asserted for the mistyped rows as well: a wrong type must not make the whole manifest
    // unreadable.
    ASSERT_TRUE(r.has_value()) << c.label;
    EXPECT_EQ(r->Platform, c.want.Platform) << c.label;
    EXPECT_EQ(r->Serial, c.want.Serial) << c.label;
    EXPECT_EQ(r->Expires, c.want.Expires) << c.label;
    EXPECT_EQ(r->Signature, c.want.Signature) << c.label;
    EXPECT_EQ(r->StatementMistyped, c.want.StatementMistyped) << c.label;
  }
}

// One matching key is enough, wherever it stands in the setting. This allows a second key to be
// trusted alongside the first while releases are signed by either.
TEST(ReleaseStatement, KeysDecideWhoseSignatureCounts) {
  struct Case {
    const char* label;
    std::string setting;
    Release release;
    StatementProblem want;
  };
  const std::vector<Case> cases = {
      {"signed by a key not trusted", kTestKey, byOtherKey(), StatementProblem::Untrusted},
      {"the first of two trusted keys", keys({kOtherKey, kTestKey}), byOtherKey(), StatementProblem::None},
      {"the second of two trusted keys", keys({kOtherKey, kTestKey}), current(), StatementProblem::None},
      {"the second key, blanks and an empty entry around", std::string(" ") + kOtherKey + " ;; " + kTestKey + " ;",
       current(), StatementProblem::None},
      {"a bad entry does not drop the good one", keys({"AAAA", kTestKey}), current(), StatementProblem::None},
  };
  for (const Case& c : cases) {
    const desktop::ReleaseKeys k = desktop::LoadReleaseKeys(c.setting);
    // Holds for the row with an unusable entry too: naming a key switches the check on, whether or
    // not the entry can be used.
    EXPECT_TRUE(k.enforced) << c.label;
    EXPECT_EQ(check(c.release, k), c.want) << c.label;
  }
}

TEST(ReleaseStatement, KeySettingParsing) {
  // Blanks, a tab, an empty entry and a closing semicolon are skipped, leaving two keys in the
  // order written.
  auto two = desktop::ParseReleaseKeySetting(std::string(" ") + kTestKey + " ;;\t" + kOtherKey + ";");
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  ASSERT_EQ(two->size(), 2u);
  // Encoding the parsed key again gives the original text, so the entry was trimmed and decoded
  // without loss.
  EXPECT_EQ(base::EncodeBase64((*two)[1]), kOtherKey);
  EXPECT_TRUE(desktop::ParseReleaseKeySetting("").value().empty());
  // Separators and blanks alone give an empty list, not an error.
  EXPECT_TRUE(desktop::ParseReleaseKeySetting(" ; ").value().empty());

  std::string compressed = *base::DecodeBase64(kTestKey);
  // Changes only the leading byte, which in the standard point encoding tells a compressed point
  // from an uncompressed one. The length stays right, so the prefix has to be checked on its own.
  compressed[0] = '\x02';
  // The entries are bad in different ways: far too short, a wrong first byte, a text one byte
  // short of a key, and an extra character after the padding.
  for (const std::string& bad : {std::string("AAAA"), base::EncodeBase64(compressed),
                                 std::string(kTestKey).substr(0, 86) + "==", std::string(kTestKey) + "A"}) {
    // The good key comes first, so the failure shows that one bad entry fails the whole parse.
    // LoadReleaseKeys is milder and keeps the good keys beside a bad one.
    auto r = desktop::ParseReleaseKeySetting(keys({kTestKey, bad.c_str()}));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Text().find(bad), std::string::npos) << "the message names the entry: " << r.error().Text();
  }

  // Nothing named: not enforced. Something named but unusable: still enforced, so that every
  // signature is refused rather than none checked.
  EXPECT_FALSE(desktop::LoadReleaseKeys(" ; ").enforced);
  const desktop::ReleaseKeys garbage = desktop::LoadReleaseKeys("not a key");
  EXPECT_TRUE(garbage.enforced);
  EXPECT_TRUE(garbage.keys.empty());
  // Enforced with an empty key list means that no signature can match, so even a genuine release
  // is refused.
  EXPECT_EQ(check(current(), garbage), StatementProblem::Untrusted);
  // A point off the curve (whether the import refuses it depends on the system) verifies nothing.
  std::string offCurve = *base::DecodeBase64(kTestKey);
  // Flipping the lowest bit of the last byte keeps the length and the prefix, so the entry looks
  // like a key and just the curve equation no longer holds.
  offCurve.back() = static_cast<char>(offCurve.back() ^ 1);
  const desktop::ReleaseKeys broken = desktop::LoadReleaseKeys(base::EncodeBase64(offCurve));
  // True in both outcomes: if the import refuses the point the list is empty, otherwise it holds a
  // key that matches nothing.
  EXPECT_TRUE(broken.enforced);
  EXPECT_EQ(check(current(), broken), StatementProblem::Untrusted);
}

// An install directory holding the application versions 1.0.0 and 1.1.0, 1.0.0 current: a
// release naming either is applied by moving the pointer alone, with nothing to download.
class ReleaseSerialTest : public ktest::InstallTest {
 protected:
  // The base SetUp has to run first, since the writes go into the install directory it provides.
  // No serial is put into the state, so the floor starts at 0 and the first apply takes any
  // positive serial.
  void SetUp() override {
    InstallTest::SetUp();
    Write("app/korvex/1.0.0/korvex.exe", "old");
    Write("app/korvex/1.1.0/korvex.exe", "new");
    Record("app/korvex/1.0.0");
    Record("app/korvex/1.1.0");
    ASSERT_THAT(desktop::WriteState(Install(), {.CurrentApp = "app/korvex/1.0.0"}), Succeeded());
  }
  // Goes through the variant of apply that takes keys and time as arguments, because the keys
  // built into the unit tests are not enforced.
  er::Error Apply(const Release& r) { return desktop::applyReleaseWith(ctx_, Install(), r, progress_, trusted_, kNow); }
  // Reads the file anew on each call, so the tests see what an apply really wrote.
  desktop::InstalledState State() const { return desktop::ReadState(Install()); }

  const desktop::ReleaseKeys trusted_ = desktop::LoadReleaseKeys(kTestKey);
};

TEST_F(ReleaseSerialTest, AnApplyRaisesTheFloorAndAReplayIsRefused) {
  ASSERT_THAT(Apply(appOnly11()), Succeeded());
  EXPECT_EQ(State().CurrentApp, "app/korvex/1.1.0");
  EXPECT_EQ(State().ReleaseSerial, 5);
  // Compares the file to the byte: the switch moves the former pointer to previousApp, and the
  // floor is stored in the same file.
  EXPECT_EQ(Read("state.json"),
            "{\n  \"schemaVersion\": 1,\n  \"currentApp\": \"app/korvex/1.1.0\",\n"
            "  \"previousApp\": \"app/korvex/1.0.0\",\n  \"releaseSerial\": 5\n}\n");

  // Serial 4 is now below the floor of 5. Comparing the whole file catches a changed pointer as
  // well as a changed floor.
  const std::string before = Read("state.json");
  EXPECT_THAT(Apply(appOnly10()), FailsWith("update.releaseStale"));
  EXPECT_EQ(Read("state.json"), before) << "nothing is written for a refused release";
  // The list holds one entry for the whole test so far, so the successful apply before it logged
  // nothing.
  EXPECT_EQ(Warnings(), std::vector<std::string>{"desktop update release refused: serial 4 is below the accepted 5"});

  // The owner rolls back by signing 1.0.0 again under a higher serial.
  ASSERT_THAT(Apply(appOnly10Again()), Succeeded());
  EXPECT_EQ(State().CurrentApp, "app/korvex/1.0.0");
  EXPECT_EQ(State().ReleaseSerial, 6);
  // An older serial, applied again with the floor at 6, is refused even though it was once taken.
  EXPECT_THAT(Apply(appOnly11()), FailsWith("update.releaseStale"));
  // The refused serial 5 must not pull the floor down from 6.
  EXPECT_EQ(State().ReleaseSerial, 6);
}

// An attacker who controls the file host makes the last component of a newer release fail after
// the shell and the application have moved; the older signed statement, replayed, must not move
// them back (with a shell, that would bring back one that trusts a retired key).
TEST_F(ReleaseSerialTest, APartialApplyStillRaisesTheFloor) {
  // A fatal failure inside a helper returns from the helper alone; this wrapper makes it end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  Write("launcher.exe", "launcher 1.0.0");
  Write("update.exe", "updater 1.0.0");
  // With both shell versions and both app versions on disk, the runtime 6.1 is the one component
  // that still has to be downloaded, and so the one that can fail.
  for (const char* v : {"1.0.0", "1.1.0"}) {
    Write(std::string("shell/korvex-shell/") + v + "/launcher.exe", std::string("launcher ") + v);
    Write(std::string("shell/korvex-shell/") + v + "/update.exe", std::string("updater ") + v);
    Record(std::string("shell/korvex-shell/") + v);
  }
  Write("runtime/ffmpeg/6.0/ffmpeg.exe", "rt 6.0");
  ASSERT_THAT(desktop::WriteState(
                  Install(),
                  {.CurrentApp = "app/korvex/1.0.0", .CurrentShell = "shell/korvex-shell/1.0.0", .ReleaseSerial = 4}),
              Succeeded());

  Release newer = current();  // serial 5; the runtime's URL is not signed
  // Takes nothing but the Url from the unserved component. Its digest or size would break the
  // signature, and the apply would stop before the first component moved.
  newer.Components[2].Url = Unserved("runtime", "ffmpeg", "6.1").Url;
  EXPECT_THAT(Apply(newer), FailsWith("update.downloadFailed"));
  EXPECT_EQ(State().CurrentShell, "shell/korvex-shell/1.1.0");
  EXPECT_EQ(State().CurrentApp, "app/korvex/1.1.0");
  EXPECT_EQ(State().ReleaseSerial, 5) << "the floor rose before the first component moved";

  const ktest::Tree before = Snapshot();
  // The install began at floor 4, and an equal serial is accepted. Had the failed apply left the
  // floor alone, this statement with serial 4 would pass and move the pointers back.
  EXPECT_THAT(Apply(previous()), FailsWith("update.releaseStale"));
  // An empty result means that the two trees are the same, so the refusal touched no file of the
  // install.
  EXPECT_EQ(ktest::changes(before, Snapshot()), "");
  EXPECT_EQ(Warnings().back(), "desktop update release refused: serial 4 is below the accepted 5");

  // The same release, once its runtime can be had, is taken up again at the equal serial.
  Write("runtime/ffmpeg/6.1/ffmpeg.exe", "rt 6.1");
  // The Url still leads nowhere, so the success shows that the runtime now on disk was used.
  // Serial 5 equals the floor and is therefore accepted.
  ASSERT_THAT(Apply(newer), Succeeded());
  EXPECT_EQ(State().ReleaseSerial, 5);
}

// A statement that holds is recorded before the first download, so a refused state write stops the
// apply with nothing moved.
TEST_F(ReleaseSerialTest, AFloorThatCannotBeRecordedStopsTheApply) {
  // Has to be taken before state writes are blocked, so that it shows the install as it was.
  const ktest::Tree before = Snapshot();
  BlockStateWrites();
  EXPECT_THAT(Apply(appOnly11()), FailsWith("update.applyFailed"));
  EXPECT_EQ(State().CurrentApp, "app/korvex/1.0.0");
  // Stops the test if nothing was logged, because back() on an empty vector is undefined.
  ASSERT_FALSE(Warnings().empty());
  // Compares just the beginning, since the text after the colon gives the cause of the failure.
  EXPECT_TRUE(Warnings().back().starts_with("desktop update release serial not recorded: ")) << Warnings().back();
  // This path is not part of the earlier snapshot, so it has to go before the two trees can match.
  ASSERT_THAT(platform::RemoveAll(P("state.json.tmp")), Succeeded());
  EXPECT_EQ(ktest::changes(before, Snapshot()), "");
}

TEST_F(ReleaseSerialTest, ABuildWithoutKeysWritesNoSerialAndKeepsOne) {
  // Default-constructed keys are not enforced, so the apply neither checks the statement nor
  // records its serial 5: the file below has no releaseSerial.
  ASSERT_THAT(desktop::applyReleaseWith(ctx_, Install(), appOnly11(), progress_, desktop::ReleaseKeys{}, kNow),
              Succeeded());
  EXPECT_EQ(Read("state.json"),
            "{\n  \"schemaVersion\": 1,\n  \"currentApp\": \"app/korvex/1.1.0\",\n"
            "  \"previousApp\": \"app/korvex/1.0.0\"\n}\n");
  // A floor a keyed build wrote survives an unkeyed build's pointer switches.
  ASSERT_THAT(desktop::RaiseReleaseSerial(Install(), 9), Succeeded());
  // Serial 4 is far below the floor of 9 and is still installed, as the floor counts only where
  // keys are enforced.
  ASSERT_THAT(desktop::applyReleaseWith(ctx_, Install(), appOnly10(), progress_, desktop::ReleaseKeys{}, kNow),
              Succeeded());
  EXPECT_EQ(State().CurrentApp, "app/korvex/1.0.0");
  EXPECT_EQ(State().ReleaseSerial, 9);
  // Raising to a lower value succeeds without effect, so a caller need not compare with the stored
  // floor first.
  ASSERT_THAT(desktop::RaiseReleaseSerial(Install(), 3), Succeeded());
  EXPECT_EQ(State().ReleaseSerial, 9) << "never lowered";
}

TEST_F(ReleaseSerialTest, NothingToApplyOnlyWarnsAndRaisesTheFloorForWhatIsInstalled) {
  // The app 1.1.0 is current with the floor one below the serial of appOnly11(), which leaves room
  // to see it rise from 4 to 5.
  ASSERT_THAT(desktop::WriteState(Install(), {.CurrentApp = "app/korvex/1.1.0", .ReleaseSerial = 4}), Succeeded());
  const std::string before = Read("state.json");

  // Made-up data naming what is installed, and a stale statement: warnings, nothing written.
  Release madeUp = appOnly11();
  madeUp.Signature.clear();
  desktop::checkInstalledReleaseWith(ctx_, Install(), madeUp, trusted_, kNow);
  // This statement also names a shell and a runtime that are not installed, yet its expiry is
  // reported: the statement is judged whatever the install holds.
  desktop::checkInstalledReleaseWith(ctx_, Install(), expired(), trusted_, kNow);
  // Verifies with serial 6 but names 1.0.0 while 1.1.0 is installed, so it logs nothing and leaves
  // the floor at 4.
  desktop::checkInstalledReleaseWith(ctx_, Install(), appOnly10Again(), trusted_, kNow);  // not what is installed
  EXPECT_EQ(Read("state.json"), before);
  // Two warnings for three calls: the valid statement for another version is passed over in
  // silence.
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"desktop update signature invalid reason=missing",
                                                  "desktop update release refused: expired at 2020-01-01T00:00:00Z"}));

  // A verified statement naming exactly what is installed raises the floor.
  desktop::checkInstalledReleaseWith(ctx_, Install(), appOnly11(), trusted_, kNow);
  EXPECT_EQ(State().ReleaseSerial, 5);
  EXPECT_EQ(State().CurrentApp, "app/korvex/1.1.0");
  desktop::checkInstalledReleaseWith(ctx_, Install(), appOnly10(), trusted_, kNow);
  // Serial 4 is refused, and the floor that was just raised stays.
  EXPECT_EQ(State().ReleaseSerial, 5);
  EXPECT_EQ(Warnings().back(), "desktop update release refused: serial 4 is below the accepted 5");

  // Without keys nothing is checked, logged or written.
  const std::size_t warnings = Warnings().size();
  // The same release gave a warning under trusted_ above, so an unchanged count shows that the
  // check was skipped altogether.
  desktop::checkInstalledReleaseWith(ctx_, Install(), madeUp, desktop::ReleaseKeys{}, kNow);
  EXPECT_EQ(Warnings().size(), warnings);
}

// Tries a string, a negative number, a fraction and null. Each reads as 0, the value of an install
// without a floor, while the pointer beside it stays readable; rejecting the whole file would lose
// the current version over one bad member.
TEST_F(ReleaseSerialTest, ADamagedSerialCostsTheFloorNotThePointers) {
  for (const char* serial : {"\"7\"", "-3", "1.5", "null"}) {
    Write("state.json",
          std::string("{\"schemaVersion\":1,\"currentApp\":\"app/korvex/1.1.0\",\"releaseSerial\":") + serial + "}");
    EXPECT_EQ(State().CurrentApp, "app/korvex/1.1.0") << serial;
    EXPECT_EQ(State().ReleaseSerial, 0) << serial;
  }
}

// The unit tests are built without release keys, like the default build: a release is installed
// as before, whatever statement it carries.
TEST_F(ReleaseStatementTest, ABuildWithoutKeysInstallsAsBefore) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  // The test has a meaning only in a build without keys, so it stops here if any are built in.
  ASSERT_FALSE(desktop::BuiltInReleaseKeys().enforced);
  EXPECT_FALSE(desktop::TrustsReleaseKeys());
  Component app = Serve("app", "korvex", "1.2.0", {{.name = "korvex.exe", .data = "app"}});
  Component runtime = Serve("runtime", "ffmpeg", "6.1", {{.name = "ffmpeg.exe", .data = "rt"}});
  // Platform, serial 4 and expiry stay those of previous(), while the components and the signature
  // no longer belong together. With enforced keys this release would be refused.
  Release r = previous();  // a statement over other values
  r.Latest = "1.2.0";
  r.Components = {app, runtime};
  r.Signature = "not even base64";
  // The public entry point takes neither keys nor a time, so it works with the keys built in.
  ASSERT_THAT(desktop::ApplyRelease(ctx_, Install(), r, progress_), Succeeded());
  EXPECT_EQ(desktop::ReadState(Install()).CurrentApp, "app/korvex/1.2.0");
  EXPECT_EQ(Read("runtime/ffmpeg/6.1/ffmpeg.exe"), "rt");
  // The statement's serial 4 is not stored, since an unchecked number must not become a floor.
  EXPECT_EQ(desktop::ReadState(Install()).ReleaseSerial, 0);
  for (const std::string& w : Warnings()) EXPECT_EQ(w.find("signature"), std::string::npos) << w;
}

}  // namespace
