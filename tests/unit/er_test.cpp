/*
 * Pins down how er::Error values behave: the text built from a code and its parameters, the cause
 * kept by Errorf, and the platform::SysError that stays reachable through a wrapper. Errors act as
 * immutable values, so adding parameters gives a new error and leaves its source as it was.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "er/er.h"

namespace {

// Only a named error is tested: a bare call in a condition does not compile.
static_assert(std::is_constructible_v<bool, const er::Error&>);
static_assert(!std::is_constructible_v<bool, er::Error&&>);
// The conversion is explicit: if (e) works, but an error cannot slip into a bool parameter.
static_assert(!std::is_convertible_v<const er::Error&, bool>);

TEST(ErrorTest, CodeAloneAndWithParams) {
  const er::Error plain = er::New("update.applyFailed");
  EXPECT_EQ(plain.Text(), "update.applyFailed");
  EXPECT_EQ(plain.Code(), "update.applyFailed");

  const er::Error withParams = er::New("auth.apiError").WithParams({{"traceId", "1f"}, {"message", "bad"}});
  // Exactly one record separator, right after the code, then the sorted JSON object.
  EXPECT_EQ(withParams.Text(), std::string("auth.apiError\x1e{\"message\":\"bad\",\"traceId\":\"1f\"}"));
  EXPECT_EQ(withParams.Code(), "auth.apiError");
  EXPECT_EQ(plain.Text(), "update.applyFailed") << "the original stays unchanged";
}

TEST(ErrorTest, WithEmptyParamsReturnsTheSameObject) {
  const er::Error e = er::New("update.checkFailed");
  EXPECT_TRUE(e.WithParams({}).SameAs(e));
  const er::Error p = e.WithParams({{"detail", "x"}});
  EXPECT_FALSE(p.SameAs(e));
  // New parameters replace the old ones entirely.
  const er::Error q = p.WithParams({{"message", "y"}});
  EXPECT_EQ(q.GetParams(), (er::Params{{"message", "y"}}));
  EXPECT_EQ(p.GetParams(), (er::Params{{"detail", "x"}}));
}

TEST(ErrorTest, ParamValuesUseTheStandardEscaping) {
  const er::Error e = er::New("x.y").WithParams({{"detail", "<a & \"b\">\n"}});
  EXPECT_EQ(e.Text(), std::string("x.y\x1e{\"detail\":\"\\u003ca \\u0026 \\\"b\\\"\\u003e\\n\"}"));
}

TEST(ErrorTest, ErrorfWrapsTheCauseOfW) {
  const er::Error cause = er::New("update.downloadFailed");
  const er::Error e = er::Errorf("step %s failed: %w", "download", cause);
  EXPECT_EQ(e.Text(), "step download failed: update.downloadFailed");
  EXPECT_TRUE(e.Cause().SameAs(cause));
  // Is() looks through the wrapper to the cause's code; Code() below answers for the outer error
  // alone and is empty.
  EXPECT_TRUE(e.Is("update.downloadFailed"));
  EXPECT_FALSE(e.Is("update.applyFailed"));
  EXPECT_EQ(e.Code(), "") << "a wrapping message is not itself coded";

  const er::Error v = er::Errorf("no wrap: %v", cause);
  // The cause gets a name because testing the call's result directly would not compile. %v only
  // prints the error, so no cause is kept.
  const er::Error none = v.Cause();
  EXPECT_FALSE(none);
}

TEST(ErrorTest, SystemErrorsKeepOperationPathAndMessage) {
  platform::SysError s{"rename", "a.tmp", "a", 5, "Access is denied."};
  const er::Error e(s);
  EXPECT_EQ(e.Text(), "rename a.tmp a: Access is denied.");
  ASSERT_NE(e.Sys(), nullptr);
  EXPECT_EQ(e.Sys()->code, 5);
  // Sys() searches the causes too. The temporary wrapper lives to the end of the statement, so the
  // pointer is still valid when code is read.
  EXPECT_EQ(er::Errorf("x: %w", e).Sys()->code, 5);
  const er::Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(base::Sprintf("%v", none), "<nil>");
}

}  // namespace
