/*
 * Tests the Succeeded and FailsWith matchers themselves, with successes and failures from both the
 * er and the platform layer. Negated expectations prove that a matcher can reject, and the second
 * test checks the words a failed expectation would print.
 */
#include "error_matchers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ktest::FailsWith;
using ktest::Succeeded;
using testing::Not;

// The matchers decide every other test's verdict: each must be able to say no.
TEST(ErrorMatchers, SayYesAndNoInBothLayers) {
  const er::Error none;
  const er::Error coded = er::New("update.applyFailed");
  const platform::SysError sys{.op = "rename", .path = "a", .path2 = "b", .code = 5, .message = "denied"};

  EXPECT_THAT(none, Succeeded());
  EXPECT_THAT(coded, Not(Succeeded()));
  EXPECT_THAT(coded, FailsWith("update.applyFailed"));
  EXPECT_THAT(coded, Not(FailsWith("update.downloadFailed")));
  EXPECT_THAT(none, Not(FailsWith("update.applyFailed")));

  EXPECT_THAT((er::Result<int>(1)), Succeeded());
  EXPECT_THAT((er::Result<int>(std::unexpected(coded))), FailsWith("update.applyFailed"));
  EXPECT_THAT(platform::Status{}, Succeeded());
  EXPECT_THAT((platform::Status(std::unexpected(sys))), Not(Succeeded()));
  // A failure without the wanted code must not match: the lifted system error is an error, but its
  // code is not update.applyFailed.
  EXPECT_THAT((platform::Result<int>(std::unexpected(sys))), Not(FailsWith("update.applyFailed")));
}

TEST(ErrorMatchers, AFailureNamesTheError) {
  testing::StringMatchResultListener listener;
  // Running the matcher by hand gives its verdict and explanation as values, so a mismatch can be
  // checked without failing this test.
  EXPECT_FALSE(testing::ExplainMatchResult(Succeeded(), er::New("update.checksumMismatch"), &listener));
  EXPECT_EQ(listener.str(), "which fails with update.checksumMismatch");
  EXPECT_EQ(testing::PrintToString(er::Error{}), "<no error>");
  EXPECT_EQ(testing::PrintToString(er::New("auth.notConfigured")), "auth.notConfigured");
}

}  // namespace
