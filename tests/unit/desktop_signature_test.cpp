#include "desktop/release/signature_internal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/base64.h"

#include "desktop/apply/apply.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop/release/release_internal.h"
#include "desktop_install_fixture.h"
#include "error_matchers.h"

namespace {

using desktop::Component;
using desktop::SignatureProblem;
using ktest::FailsWith;
using ktest::Succeeded;

// The repository's test key (tests/support/release-key) and a second one, and signatures
// made with `korvex-release make --sign-key` over the components below: the shell's check
// is held against the release tool's signing.
constexpr const char* kTestKey =
    "BJnvWSulAxrtvZ2Bj/hSw+4AzTIFkIumnI2srnPdYX+eHkGeoJUMY99ULh/SPcxMnW13A/QdUc8WuhJg9/XSoZw=";
constexpr const char* kOtherKey =
    "BNbmc/apLrjoIAY5lyyxo20uNbb4kHpNwhuDd3JTDcOEVeCmyL16jubhTXTbGqv8tP/PdZYuhaa4zRqzdUWeWZQ=";
constexpr const char* kDigest = "2fdb665c960f6cb679ec10aa31ab386bdf4e1cf206c0953516a53084aa094192";

Component signedComponent(const char* kind, const char* id, const char* version, const char* signature) {
  return Component{.Id = id,
                   .Kind = kind,
                   .Version = version,
                   .Url = "https://files.example/a.zip",
                   .Sha256 = kDigest,
                   .Size = 24,
                   .Required = true,
                   .Signature = signature};
}

// By the test key.
Component signedApp() {
  return signedComponent("app", "korvex", "1.2.0",
                         "frm2Mz7wa8TGFTUDEwyEST687oys8V5oKjlAfGISi2c9pqx4QxS6X74TeQCm59UUtwrWFnVKLNVBbjhmCDdcqA==");
}
Component signedRuntime() {
  return signedComponent("runtime", "ffmpeg", "6.1",
                         "mlJTC4NemY+Jo73vAv5NHVK7+xcOJF5DjolWTaWVHR4W3Ti9ioZi5nOaJ3sd7de32sc9CYDIUnPQkEvXzgtTig==");
}
Component signedShell() {
  return signedComponent("shell", "korvex-shell", "1.1.0",
                         "k2J+DL6bHgM6mwNXhdh8iDmgdNx+sbIuvwADi+Ej+e+o5tP22NtKnuFguBnC4RliqbTCzCZHszP6agswcEhFZg==");
}
// The same application component signed by the other key.
Component appSignedByOther() {
  return signedComponent("app", "korvex", "1.2.0",
                         "kVZQNJm1ppq7ErmAiT81gYv180Z/7fYx1WlAYUKOZmaxZ7R2WZaWpLCrvwp8z+qPQ/564n/U9VTxYNGwjXW4fA==");
}

std::string keys(std::initializer_list<const char*> list) {
  std::string s;
  for (const char* k : list) s += std::string(s.empty() ? "" : ";") + k;
  return s;
}

TEST(ReleaseSignature, SigningTextIsTheDocumentedLines) {
  Component c{.Id = " Id ", .Kind = "App", .Version = "1.0", .Url = "u", .Sha256 = "ABC", .Size = -5};
  EXPECT_EQ(desktop::componentSigningText(c), "korvex-component-v1\nApp\n Id \n1.0\nABC\n-5\n");
}

TEST(ReleaseSignature, VerifiedOnlyWhenEveryValueIsAsSigned) {
  const desktop::ReleaseKeys trusted = desktop::LoadReleaseKeys(kTestKey);
  ASSERT_EQ(trusted.keys.size(), 1u);
  EXPECT_EQ(desktop::checkComponentSignature(signedApp(), trusted), SignatureProblem::None);
  EXPECT_EQ(desktop::checkComponentSignature(signedRuntime(), trusted), SignatureProblem::None);
  EXPECT_EQ(desktop::checkComponentSignature(signedShell(), trusted), SignatureProblem::None);
  {
    Component moved = signedApp();
    moved.Url = "https://elsewhere.example/mirror/a.zip";
    moved.Required = false;
    EXPECT_EQ(desktop::checkComponentSignature(moved, trusted), SignatureProblem::None)
        << "the address and Required are not signed";
  }
  struct Tamper {
    const char* label;
    void (*change)(Component&);
  };
  const std::vector<Tamper> tampered = {
      {"Kind", [](Component& c) { c.Kind = "runtime"; }},
      {"Kind in another case", [](Component& c) { c.Kind = "App"; }},
      {"Kind with a blank", [](Component& c) { c.Kind = "app "; }},
      {"Id", [](Component& c) { c.Id = "korvex2"; }},
      {"Version", [](Component& c) { c.Version = "1.2.1"; }},
      {"Version with a blank", [](Component& c) { c.Version = " 1.2.0"; }},
      {"Sha256", [](Component& c) { c.Sha256 = std::string(64, '0'); }},
      {"Sha256 in upper case",
       [](Component& c) {
         for (char& ch : c.Sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       }},
      {"Size", [](Component& c) { c.Size = 25; }},
      {"Size negated", [](Component& c) { c.Size = -24; }},
  };
  for (const Tamper& t : tampered) {
    Component c = signedApp();
    t.change(c);
    EXPECT_EQ(desktop::checkComponentSignature(c, trusted), SignatureProblem::Untrusted) << t.label;
  }
}

TEST(ReleaseSignature, MissingMalformedAndShortSignatures) {
  const desktop::ReleaseKeys trusted = desktop::LoadReleaseKeys(kTestKey);
  const std::string good = signedApp().Signature;
  struct Case {
    const char* label;
    std::string signature;
    SignatureProblem want;
  };
  const std::vector<Case> cases = {
      {"missing", "", SignatureProblem::Missing},
      {"not base64", "not a signature!", SignatureProblem::Malformed},
      {"with a line feed", good + "\n", SignatureProblem::Malformed},
      {"blank in front", " " + good, SignatureProblem::Malformed},
      {"a URL-safe character", "-" + good.substr(1), SignatureProblem::Malformed},
      {"short: 63 bytes", base::EncodeBase64(base::DecodeBase64(good)->substr(0, 63)), SignatureProblem::Malformed},
      {"long: 65 bytes", base::EncodeBase64(*base::DecodeBase64(good) + "x"), SignatureProblem::Malformed},
      {"a JSON number kept as text", "12345", SignatureProblem::Malformed},
      {"64 zero bytes", base::EncodeBase64(std::string(64, '\0')), SignatureProblem::Untrusted},
  };
  for (const Case& c : cases) {
    Component comp = signedApp();
    comp.Signature = c.signature;
    EXPECT_EQ(desktop::checkComponentSignature(comp, trusted), c.want) << c.label << ": " << c.signature;
  }
}

TEST(ReleaseSignature, KeysDecideWhoseSignatureCounts) {
  struct Case {
    const char* label;
    std::string setting;
    Component component;
    SignatureProblem want;
  };
  const std::vector<Case> cases = {
      {"signed by a key not trusted", kTestKey, appSignedByOther(), SignatureProblem::Untrusted},
      {"the first of two trusted keys", keys({kOtherKey, kTestKey}), appSignedByOther(), SignatureProblem::None},
      {"the second of two trusted keys", keys({kOtherKey, kTestKey}), signedApp(), SignatureProblem::None},
      {"the second key, blanks and an empty entry around", std::string(" ") + kOtherKey + " ;; " + kTestKey + " ;",
       signedApp(), SignatureProblem::None},
      {"a bad entry does not drop the good one", keys({"AAAA", kTestKey}), signedApp(), SignatureProblem::None},
  };
  for (const Case& c : cases) {
    const desktop::ReleaseKeys k = desktop::LoadReleaseKeys(c.setting);
    EXPECT_TRUE(k.enforced) << c.label;
    EXPECT_EQ(desktop::checkComponentSignature(c.component, k), c.want) << c.label;
  }
}

TEST(ReleaseSignature, KeySettingParsing) {
  auto two = desktop::ParseReleaseKeySetting(std::string(" ") + kTestKey + " ;;\t" + kOtherKey + ";");
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(base::EncodeBase64((*two)[1]), kOtherKey);
  EXPECT_TRUE(desktop::ParseReleaseKeySetting("").value().empty());
  EXPECT_TRUE(desktop::ParseReleaseKeySetting(" ; ").value().empty());

  std::string compressed = *base::DecodeBase64(kTestKey);
  compressed[0] = '\x02';
  for (const std::string& bad : {std::string("AAAA"), base::EncodeBase64(compressed),
                                 std::string(kTestKey).substr(0, 86) + "==", std::string(kTestKey) + "A"}) {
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
  EXPECT_EQ(desktop::checkComponentSignature(signedApp(), garbage), SignatureProblem::Untrusted);
  // A point off the curve (whether the import refuses it depends on the system) verifies nothing.
  std::string offCurve = *base::DecodeBase64(kTestKey);
  offCurve.back() = static_cast<char>(offCurve.back() ^ 1);
  const desktop::ReleaseKeys broken = desktop::LoadReleaseKeys(base::EncodeBase64(offCurve));
  EXPECT_TRUE(broken.enforced);
  EXPECT_EQ(desktop::checkComponentSignature(signedApp(), broken), SignatureProblem::Untrusted);
}

class ReleaseSignatureApplyTest : public ktest::InstallTest {};

TEST_F(ReleaseSignatureApplyTest, EveryInstalledKindIsCheckedAndEachRefusalNamed) {
  const desktop::ReleaseKeys trusted = desktop::LoadReleaseKeys(kTestKey);
  Component unsignedRuntime = signedRuntime();
  unsignedRuntime.Signature.clear();
  Component badShell = signedShell();
  badShell.Signature = "%%%";
  Component plugin{.Id = "p", .Kind = "plugin", .Version = "1", .Url = "u"};
  Component extra{.Id = "x", .Kind = "extra", .Version = "1", .Url = "u"};

  EXPECT_THAT(
      desktop::verifyReleaseSignatures(ctx_, {signedShell(), signedApp(), signedRuntime(), plugin, extra}, trusted),
      Succeeded())
      << "plug-ins and unknown optional kinds are never installed, so never checked";
  EXPECT_TRUE(Warnings().empty());

  const er::Error err =
      desktop::verifyReleaseSignatures(ctx_, {badShell, appSignedByOther(), unsignedRuntime, plugin}, trusted);
  EXPECT_THAT(err, FailsWith("update.signatureInvalid"));
  EXPECT_TRUE(err.GetParams().empty());
  EXPECT_EQ(Warnings(),
            (std::vector<std::string>{
                "desktop update signature invalid kind=shell id=korvex-shell version=1.1.0 reason=malformed",
                "desktop update signature invalid kind=app id=korvex version=1.2.0 reason=untrusted",
                "desktop update signature invalid kind=runtime id=ffmpeg version=6.1 reason=missing",
            }));
}

TEST_F(ReleaseSignatureApplyTest, WithoutKeysNothingIsCheckedOrLogged) {
  EXPECT_THAT(desktop::verifyReleaseSignatures(ctx_, {Component{.Kind = "app"}}, desktop::ReleaseKeys{}), Succeeded());
  EXPECT_TRUE(Warnings().empty());
}

// The unit tests are built without release keys, like the default build: a release is
// installed as before, whatever its components carry as Signature.
TEST_F(ReleaseSignatureApplyTest, ABuildWithoutKeysInstallsAsBefore) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  ASSERT_FALSE(desktop::BuiltInReleaseKeys().enforced);
  Component app = Serve("app", "korvex", "1.2.0", {{.name = "korvex.exe", .data = "app"}});
  app.Signature = "not even base64";
  Component runtime = Serve("runtime", "ffmpeg", "6.1", {{.name = "ffmpeg.exe", .data = "rt"}});
  runtime.Signature = signedRuntime().Signature;  // a signature over other values
  desktop::Release r{.Latest = "1.2.0", .ManifestVersion = 1, .Components = {app, runtime}};
  ASSERT_THAT(desktop::ApplyRelease(ctx_, Install(), r, progress_), Succeeded());
  EXPECT_EQ(desktop::ReadState(Install()).CurrentApp, "app/korvex/1.2.0");
  EXPECT_EQ(Read("runtime/ffmpeg/6.1/ffmpeg.exe"), "rt");
  for (const std::string& w : Warnings()) EXPECT_EQ(w.find("signature"), std::string::npos) << w;
}

}  // namespace

namespace {

TEST(ReleaseSignature, ManifestMemberIsReadLeniently) {
  struct Case {
    const char* label;
    const char* member;  // the Signature member of the app component, as JSON
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent", "", ""},
      {"a string", R"("Signature":"QUJD")", "QUJD"},
      {"lower-case key", R"("signature":"QUJD")", "QUJD"},
      {"null", R"("Signature":null)", ""},
      // Older shells ignore the member; a wrong type must not refuse the manifest here
      // either. Kept as its JSON text, it is refused as malformed where keys are built in.
      {"a number", R"("Signature":12345)", "12345"},
      {"an object", R"("Signature":{"r":"x"})", R"({"r":"x"})"},
  };
  for (const Case& c : cases) {
    const std::string raw =
        std::string(R"({"Latest":"1","ManifestVersion":1,"Components":[{"Kind":"app","Version":"1")") +
        (*c.member ? "," : "") + c.member + "}]}";
    auto r = desktop::ParseRelease(raw);
    ASSERT_TRUE(r.has_value()) << c.label;
    EXPECT_EQ(r->Components[0].Signature, c.want) << c.label;
    if (!c.want.empty() && c.want != "QUJD") {
      EXPECT_EQ(desktop::checkComponentSignature(r->Components[0], desktop::LoadReleaseKeys(kTestKey)),
                SignatureProblem::Malformed)
          << c.label;
    }
  }
}

}  // namespace
