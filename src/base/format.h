// Go-style printf formatting: %s %d %v %q %x %f %%, and %w (prints like %v; er::Errorf
// keeps the argument as the cause). Width, precision and the flags "-+ 0#" are honoured
// for the verbs that use them. Mismatches print the way Go prints them ("%!d(string=x)").
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

// A type that prints through a Text() member (errors).
template <class T>
concept HasText = requires(const T& t) {
  { t.Text() } -> std::convertible_to<std::string>;
};

// One formatting argument, captured by value or by view. Views live as long as the call.
class FmtArg {
 public:
  enum class Kind { String, Int, Uint, Bool, Float, Error, NilError };

  FmtArg(std::string_view s) : kind_(Kind::String), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::String), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::String), s_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::Bool), b_(b) {}
  FmtArg(double d) : kind_(Kind::Float), d_(d) {}
  FmtArg(float d) : kind_(Kind::Float), d_(d) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg(T i)
      : kind_(Kind::Int), i_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T u) : kind_(Kind::Uint), u_(static_cast<std::uint64_t>(u)) {}
  template <HasText T>
  FmtArg(const T& e) : kind_(Kind::Error) {
    if (static_cast<bool>(e)) {
      owned_ = e.Text();
      s_ = owned_;
    } else {
      kind_ = Kind::NilError;
    }
  }
  FmtArg(const FmtArg& o) : kind_(o.kind_), s_(o.s_), i_(o.i_), u_(o.u_), b_(o.b_), d_(o.d_), owned_(o.owned_) {
    if (kind_ == Kind::Error) s_ = owned_;
  }
  FmtArg& operator=(const FmtArg&) = delete;

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  bool b() const { return b_; }
  double d() const { return d_; }

 private:
  Kind kind_;
  std::string_view s_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  bool b_ = false;
  double d_ = 0;
  std::string owned_;
};

std::string FormatArgs(std::string_view format, std::initializer_list<FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatArgs(format, {FmtArg(args)...});
}

// Go's strconv.Quote: double quotes, backslash escapes for '"', '\\' and every
// non-printable rune; printable Unicode (Chinese included) stays as it is.
std::string Quote(std::string_view s);

// The default text of a value (%v).
std::string DefaultText(const FmtArg& a);

}  // namespace base
