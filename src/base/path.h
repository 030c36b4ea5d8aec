// Lexical path handling: nothing here touches the file system. Windows and Posix
// carry each rule set (the way Go's path/filepath behaves on that OS), so both can be
// tested on any machine; the free functions use the rules of the OS built for.
//
// Windows rules: '\' and '/' both separate; a path may start with a volume name: a
// drive "C:", a UNC share "\\host\share", or a device path "\\?\X" / "\\.\X" / "\??\X"
// (the component after the prefix belongs to the volume). Cleaned output uses '\'.
// Posix rules: '/' separates; there are no volume names.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace base::path {

struct SplitResult {
  std::string dir;   // up to and including the last separator
  std::string file;  // the rest
};

enum class Style { Windows, Posix };

// One rule set; instantiated in path.cpp for both styles.
template <Style S>
struct Rules {
  static constexpr char kSeparator = S == Style::Windows ? '\\' : '/';

  // Shortest equivalent path by lexical processing: one separator between elements, no
  // "." elements, ".." removed with the element before it (and dropped right after a
  // root), no trailing separator except at a root. An empty path gives ".".
  static std::string Clean(std::string_view path);
  // Joins the elements with separators and cleans the result; empty elements are
  // skipped, and when all of them are empty the result is "".
  static std::string Join(std::initializer_list<std::string_view> elems);
  template <class... A>
  static std::string Join(const A&... elems) {
    return Join({std::string_view(elems)...});
  }
  // All but the last element, cleaned; "." when there is none.
  static std::string Dir(std::string_view path);
  // The last element, trailing separators removed; "." for an empty path and the
  // separator for a path of separators only.
  static std::string Base(std::string_view path);
  // The suffix from the final '.' of the last element; "" when it has none.
  static std::string Ext(std::string_view path);
  static bool IsAbs(std::string_view path);
  // The leading volume name; always "" under Posix rules.
  static std::string VolumeName(std::string_view path);
  // Splits right after the last separator, so that dir + file == path.
  static SplitResult Split(std::string_view path);
  // The path that, joined to basepath, names targpath (both cleaned first); "." when
  // they are the same. Nothing when no such path follows lexically: one is rooted and
  // the other not, the volumes differ, or basepath needs ".." elements resolved.
  // Windows rules compare elements ignoring case.
  static std::optional<std::string> Rel(std::string_view basepath, std::string_view targpath);
};

extern template struct Rules<Style::Windows>;
extern template struct Rules<Style::Posix>;
using Windows = Rules<Style::Windows>;
using Posix = Rules<Style::Posix>;

// True when the build targets Windows: the free functions below then follow Windows rules.
// The build sets it (src/base/CMakeLists.txt) so that this module depends on nothing.
inline constexpr bool kWindowsPaths = KORVEX_WINDOWS_PATHS != 0;

// The same operations under the rules of the OS built for.
std::string Clean(std::string_view path);
std::string Join(std::initializer_list<std::string_view> elems);
template <class... A>
std::string Join(const A&... elems) {
  return Join({std::string_view(elems)...});
}
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
std::string VolumeName(std::string_view path);
SplitResult Split(std::string_view path);
std::optional<std::string> Rel(std::string_view basepath, std::string_view targpath);

}  // namespace base::path
