// Matchers that read the same way for both error layers:
//   EXPECT_THAT(WriteState(dir, st), Succeeded());
//   EXPECT_THAT(InstallApp(c), FailsWith("update.applyFailed"));
// Succeeded() takes an er::Error, an er::Result<T>, a platform::Status or a
// platform::Result<T>; FailsWith(code) takes an er::Error or an er::Result<T> and
// compares the code exactly. A failed expectation prints the error's text.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>

#include "er/er.h"
#include "platform/error.h"

namespace er {
// How GoogleTest prints an er::Error anywhere: its text, or that there is none.
inline void PrintTo(const Error& e, std::ostream* os) { *os << (e ? e.Text() : std::string("<no error>")); }
}  // namespace er

namespace ktest {

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// The error a value carries as an er::Error; empty when it is a success.
template <class V>
er::Error errorOf(const V& v) {
  if constexpr (std::is_same_v<V, er::Error>) {
    return v;
  } else {
    static_assert(IsExpected<V>::value, "Succeeded and FailsWith take an error or an expected result");
    if (v.has_value()) return {};
    if constexpr (std::is_same_v<typename V::error_type, platform::SysError>) {
      return er::Lift(v.error());
    } else {
      return v.error();
    }
  }
}

}  // namespace detail

MATCHER(Succeeded, negation ? "fails" : "succeeds") {
  const er::Error e = detail::errorOf(arg);
  if (e) *result_listener << "which fails with " << e.Text();
  return !e;
}

MATCHER_P(FailsWith, code, std::string(negation ? "does not fail with " : "fails with ") + std::string(code)) {
  const er::Error e = detail::errorOf(arg);
  if (!e) {
    *result_listener << "which succeeds";
    return false;
  }
  if (e.Code() != code) *result_listener << "which fails with " << e.Text();
  return e.Code() == code;
}

}  // namespace ktest
