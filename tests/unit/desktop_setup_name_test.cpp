/*
 * Checks how a downloaded file's name gives up the slug and referrer it carries, as in
 * korvex-setup-SLUG_REFERRER.exe. ParseSetupFilename drops the directory, outer blanks, the
 * extension and one browser copy number, then splits the rest and normalises both parts. Each part
 * is judged alone, so a bad slug does not cost the referrer, nor the other way round. The helpers
 * are tested by themselves as well: validating takes text as it stands, while normalising trims
 * and lower-cases first and gives an empty string on failure.
 */
#include "desktop/install/setup_name_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktop {
namespace {

// 36 characters, of which 32 are hex digits and 4 are hyphens. The capitals of kRefUpper must come
// back as kRef.
const std::string kRef = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";
const std::string kRefUpper = "3F2B8C1E-9A4D-4E6F-8B2A-1C3D5E7F9A0B";

// An empty slug or ref means nothing usable was found: a part that is absent and one that is
// invalid look the same to the caller.
struct NameCase {
  std::string in;
  std::string slug;
  std::string ref;
};

TEST(DesktopSetupName, ParseTable) {
  // 253 is the longest slug accepted. The row that adds one more "a" makes 254 and loses the slug
  // but keeps the referrer.
  const std::string a253(253, 'a');
  // The extension goes before the copy number, because " (3)" ends the name only once ".exe" is
  // off. The split falls at the first underscore: in the row ending in "_x" that leaves "acme" as
  // the slug and an over-long rest, which is dropped. A copy mark that is not removed stays in the
  // last part: " (copy)" takes the referrer from 36 to 43 characters, or spoils the slug when
  // there is no referrer.
  const std::vector<NameCase> table = {
      // Slug and referrer, each alone, in any letter case.
      {"korvex-setup-acme_" + kRef + ".exe", "acme", kRef},
      {"korvex-setup-ACME.Example_" + kRefUpper + ".exe", "acme.example", kRef},
      {"korvex-setup-Tenant-01.exe", "tenant-01", ""},
      {"korvex-setup_" + kRefUpper + ".zip", "", kRef},
      {"korvex-setup-acme_" + kRef, "acme", kRef},
      // Paths, white space, trailing separators.
      {"  korvex-setup-acme.exe \t", "acme", ""},
      {"/downloads/korvex-setup-acme_" + kRef + ".exe", "acme", kRef},
      {"downloads/korvex-setup-acme/", "acme", ""},
      // Browser copy numbers.
      {"korvex-setup-acme_" + kRef + " (3).exe", "acme", kRef},
      {"korvex-setup-acme_" + kRef + " (12)", "acme", kRef},
      {"korvex-setup-acme (2).exe", "acme", ""},
      {"korvex-setup-acme_" + kRef + " (copy).exe", "acme", ""},  // referrer part too long
      {"korvex-setup-acme_" + kRef + " ().exe", "acme", ""},
      {"korvex-setup-acme_" + kRef + "(3).exe", "acme", ""},       // no space before "("
      {"korvex-setup-acme_" + kRef + " (1) (2).exe", "acme", ""},  // only the last one goes
      {"korvex-setup-acme (copy).exe", "", ""},
      {"korvex-setup-acme ().exe", "", ""},
      // Unicode decimal digits count beyond U+00FF, nothing else does.
      {"korvex-setup-acme_" + kRef + " (\xd9\xa3).exe", "acme", kRef},                  // ARABIC-INDIC THREE
      {"korvex-setup-acme_" + kRef + " (\xef\xbc\x91\xef\xbc\x92).exe", "acme", kRef},  // fullwidth 12
      {"korvex-setup-acme_" + kRef + " (\xc2\xb2).exe", "acme", ""},                    // superscript two
      {"korvex-setup-acme_" + kRef + " (\xe2\x85\xab).exe", "acme", ""},                // ROMAN NUMERAL TWELVE
      {"korvex-setup-acme_" + kRef + " (1\xff).exe", "acme", ""},                       // invalid UTF-8
      // The last dot always starts the extension.
      {"korvex-setup-a.b.c", "a.b", ""},
      {"korvex-setup-a.b.c.exe", "a.b.c", ""},
      {"korvex-setup-a.b.c (4).exe", "a.b.c", ""},
      // Invalid slug parts drop the slug only.
      {"korvex-setup-BAD..SLUG_" + kRef + ".exe", "", kRef},
      {"korvex-setup--acme_" + kRef + ".exe", "", kRef},
      {"korvex-setup-acme-_" + kRef + ".exe", "", kRef},
      {"korvex-setup-ac%me_" + kRef + ".exe", "", kRef},
      {"korvex-setup-_" + kRef + ".exe", "", kRef},
      {"korvex-setup-" + a253 + "_" + kRef + ".exe", a253, kRef},
      {"korvex-setup-" + a253 + "a_" + kRef + ".exe", "", kRef},
      // Invalid referrer parts drop the referrer only.
      {"korvex-setup-acme_" + kRef.substr(1) + ".exe", "acme", ""},
      {"korvex-setup-acme_" + kRef + "0.exe", "acme", ""},
      {"korvex-setup-acme_" + kRef.substr(1) + "g.exe", "acme", ""},
      {"korvex-setup-acme_" + kRef + "_x.exe", "acme", ""},
      {"korvex-setup-acme_" + std::string(36, '-') + ".exe", "acme", std::string(36, '-')},
      // Not a setup name.
      {"korvex-setupX_" + kRef + ".exe", "", ""},
      {"korvex-setup.exe", "", ""},
      {"korvex-setup", "", ""},
      {"korvex-setup_.exe", "", ""},
      {"korvex-setup-.exe", "", ""},
      {"Korvex-setup-acme.exe", "", ""},
      {"my-korvex-setup-acme.exe", "", ""},
      {"setup.exe", "", ""},
      {"", "", ""},
      {" (3).exe", "", ""},
  };
  for (const NameCase& c : table) {
    SCOPED_TRACE(c.in);
    const SetupName got = ParseSetupFilename(c.in);
    EXPECT_EQ(got.Slug, c.slug);
    EXPECT_EQ(got.ReferrerId, c.ref);
  }
}

TEST(DesktopSetupName, StripBrowserCopySuffix) {
  // A suffix is a blank and one or more decimal digits in round brackets, at the very end. Nothing
  // is trimmed, so the last blank in "name (1) " keeps the number in place, and " (1)" stays
  // because removing it would leave no name.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"name (1)", "name"},
      {"name (007)", "name"},
      {"name(1)", "name(1)"},
      {" (1)", " (1)"},  // " (" at the very start
      {"name (1) ", "name (1) "},
      {"name ()", "name ()"},
      {"name (1a)", "name (1a)"},
      {"name (-1)", "name (-1)"},
      {"a (1) (x)", "a (1) (x)"},
      {"a (x) (1)", "a (x)"},
      {"name (\xe0\xa5\xa7\xe0\xa5\xa8)", "name"},  // DEVANAGARI ONE TWO
      {"", ""},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(stripBrowserCopySuffix(in), want) << in;
}

TEST(DesktopSetupName, SlugAndReferrerRules) {
  EXPECT_TRUE(validSetupSlug("a"));
  EXPECT_TRUE(validSetupSlug("a-b.c-9"));
  EXPECT_TRUE(validSetupSlug(std::string(253, 'z')));
  // Dots and hyphens may not begin or end a slug, and two dots may not meet. The last entry is a
  // non-ASCII letter in UTF-8.
  for (const std::string bad : {"", "A", "a_b", "a..b", ".a", "a.", "-a", "a-", "a b", "\xc3\xa4"}) {
    EXPECT_FALSE(validSetupSlug(bad)) << bad;
  }
  EXPECT_FALSE(validSetupSlug(std::string(254, 'z')));
  EXPECT_EQ(normalizeSetupSlug("  Acme.EXAMPLE\t"), "acme.example");
  EXPECT_EQ(normalizeSetupSlug(" a..b "), "");
  EXPECT_EQ(normalizeSetupSlug("   "), "");

  EXPECT_TRUE(validSetupReferrer(kRef));
  EXPECT_FALSE(validSetupReferrer(kRefUpper)) << "valid only once lower-cased";
  EXPECT_EQ(normalizeSetupReferrer(" " + kRefUpper + " "), kRef);
  // 35 characters, then 37, then 36 with a "g": both the length and the digits are checked.
  EXPECT_EQ(normalizeSetupReferrer(kRef.substr(1)), "");
  EXPECT_EQ(normalizeSetupReferrer(kRef + "a"), "");
  EXPECT_EQ(normalizeSetupReferrer(kRef.substr(1) + "g"), "");
}

}  // namespace
}  // namespace desktop
