// The error value of this program. An Error is either empty (no error) or one of:
//  - a coded error: a code of the form module.reason and optional string parameters;
//  - an operating-system error: operation, path(s), OS code and its message;
//  - a message, possibly wrapping a cause (Errorf with %w).
// Errors are immutable and cheap to copy (one shared pointer). Callers compare coded
// errors by code only, never by text.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "platform/error.h"

namespace er {

using Params = std::map<std::string, std::string>;

class [[nodiscard]] Error {
 public:
  Error() = default;                     // no error
  explicit Error(platform::SysError e);  // an OS error kept whole; callers write er::Lift

  // True when an error is present. Only a named error is tested (if (er::Error e = f()) ...):
  // a bare call in a condition reads backwards, true meaning that it failed.
  explicit operator bool() const& { return static_cast<bool>(rep_); }
  explicit operator bool() const&& = delete;

  // The code of a coded error; empty for other errors.
  const std::string& Code() const;
  // The parameters of a coded error; empty when it has none.
  const Params& GetParams() const;
  // The same coded error with exactly these parameters. With no entries this very
  // object is returned (same identity), not a copy.
  Error WithParams(const Params& params) const;

  // The text form: a coded error's code, followed by the byte 0x1E and its parameters
  // as JSON when it has any; an OS error's "op path: message"; a message as it stands.
  std::string Text() const;
  // The wrapped cause of an Errorf error with %w; empty otherwise.
  Error Cause() const;
  // The OS error this is, or wraps; nullptr when there is none.
  const platform::SysError* Sys() const;
  // True when this error or any cause it wraps has the code.
  bool Is(std::string_view code) const;
  // True when both refer to the very same error object.
  bool SameAs(const Error& o) const { return rep_ == o.rep_; }

  static Error Message(std::string text, Error cause = {});

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
  friend Error New(std::string code);
};

// A coded error with no parameters.
Error New(std::string code);

// An error whose text is format applied to args. %w prints like %v and its argument
// becomes the cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Error::Message(base::Sprintf(format));
  } else {
    Error cause;
    // Find the argument that %w names: count verbs up to the first %w.
    std::size_t index = 0, w = static_cast<std::size_t>(-1);
    for (std::size_t i = 0; i + 1 < format.size(); ++i) {
      if (format[i] != '%') continue;
      if (format[i + 1] == '%') {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < format.size() && std::string_view("+-# 0123456789.").find(format[j]) != std::string_view::npos) ++j;
      if (j < format.size() && format[j] == 'w') {
        w = index;
        break;
      }
      ++index;
      i = j;
    }
    std::size_t k = 0;
    auto pick = [&](const auto& a) {
      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Error>) {
        if (k == w) cause = a;
      }
      ++k;
    };
    (pick(args), ...);
    return Error::Message(base::Sprintf(format, args...), cause);
  }
}

template <class T>
using Result = std::expected<T, Error>;

// The one way a platform outcome enters this layer, written where the platform call is
// made so that everything after it reads in er's terms:
//   if (er::Error e = er::Lift(platform::MkdirAll(dir))) return e;     // Status
//   auto f = er::Lift(platform::File::Open(...)); if (!f) return f.error();  // Result<T>
//   klog::Warnf("... %v", er::Lift(r.error()));  // a SysError already looked at
// A Status becomes an Error (empty on success), a Result<T> an er::Result<T>.
template <class T>
requires(!std::is_void_v<T>) Result<T> Lift(platform::Result<T>&& r) {
  if (r) return std::move(*r);
  return std::unexpected(Error(std::move(r.error())));
}
inline Error Lift(const platform::Status& s) {
  if (s) return {};
  return Error(s.error());
}
inline Error Lift(platform::SysError e) { return Error(std::move(e)); }

}  // namespace er
