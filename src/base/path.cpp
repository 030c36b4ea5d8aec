#include "base/path.h"

#include <algorithm>

#include "base/unicode.h"

namespace base::path {
namespace {

template <Style S>
bool isSep(char c) {
  return c == '/' || (S == Style::Windows && c == '\\');
}

template <Style S>
std::string fromSlash(std::string s) {
  if constexpr (S == Style::Windows) std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// s starts with prefix, ignoring ASCII case and treating both separators alike; a
// longer s must continue with a separator.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (isSep<Style::Windows>(prefix[i])) {
      if (!isSep<Style::Windows>(s[i])) return false;
    } else if (upperAscii(prefix[i]) != upperAscii(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || isSep<Style::Windows>(s[prefix.size()]);
}

// Length of a UNC volume "host\share" that starts at prefixLen.
std::size_t uncLen(std::string_view p, std::size_t prefixLen) {
  int count = 0;
  for (std::size_t i = prefixLen; i < p.size(); ++i) {
    if (isSep<Style::Windows>(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

template <Style S>
std::size_t volumeLen(std::string_view p) {
  if constexpr (S == Style::Posix) {
    return 0;
  } else {
    if (p.size() >= 2 && p[1] == ':') return 2;  // drive letter
    if (p.empty() || !isSep<S>(p[0])) return 0;
    if (hasPrefixFold(p, R"(\\.\UNC)")) return uncLen(p, 8);
    if (hasPrefixFold(p, R"(\\.)") || hasPrefixFold(p, R"(\\?)") || hasPrefixFold(p, R"(\??)")) {
      // Device paths: the component after the prefix belongs to the volume, so that
      // \\?\c:\ keeps its trailing separator.
      if (p.size() == 3) return 3;
      const std::string_view rest = p.substr(4);
      const auto sep = std::find_if(rest.begin(), rest.end(), isSep<S>);
      if (sep == rest.end()) return p.size();
      return 4 + static_cast<std::size_t>(sep - rest.begin());
    }
    if (p.size() >= 2 && isSep<S>(p[1])) return uncLen(p, 2);
    return 0;
  }
}

// The output of Clean, copied only once it differs from the input; whether it was
// copied matters to the Windows post-processing.
struct LazyBuf {
  std::string_view path;        // input after the volume
  std::string_view volAndPath;  // the whole input
  std::size_t volLen = 0;
  std::string buf;
  bool copied = false;
  std::size_t w = 0;

  char at(std::size_t i) const { return copied ? buf[i] : path[i]; }
  void append(char c) {
    if (!copied) {
      if (w < path.size() && path[w] == c) {
        ++w;
        return;
      }
      buf.assign(path.size(), '\0');
      std::copy_n(path.begin(), w, buf.begin());
      copied = true;
    }
    if (w < buf.size()) {
      buf[w] = c;
    } else {
      buf.push_back(c);
    }
    ++w;
  }
  void prepend(std::string_view prefix) {
    buf.insert(0, prefix);
    w += prefix.size();
  }
  std::string str() const {
    if (!copied) return std::string(volAndPath.substr(0, volLen + w));
    return std::string(volAndPath.substr(0, volLen)) + buf.substr(0, w);
  }
};

// Keeps a cleaned relative path from turning into a volume or device path.
void postCleanWindows(LazyBuf& out) {
  if (out.volLen != 0 || !out.copied) return;
  // "a/../c:" must not become the drive "c:".
  for (std::size_t i = 0; i < out.w; ++i) {
    if (isSep<Style::Windows>(out.buf[i])) break;
    if (out.buf[i] == ':') {
      out.prepend(".\\");
      return;
    }
  }
  // "\a\..\??\c:\x" must not become the device path "\??\c:\x".
  if (out.w >= 3 && isSep<Style::Windows>(out.buf[0]) && out.buf[1] == '?' && out.buf[2] == '?') {
    out.prepend("\\.");
  }
}

template <Style S>
std::string clean(std::string_view original) {
  const std::size_t volLen = volumeLen<S>(original);
  const std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSep<S>(original[0]) && isSep<S>(original[1])) {
      return fromSlash<S>(std::string(original));  // a UNC volume alone
    }
    return std::string(original) + ".";
  }
  const bool rooted = isSep<S>(path[0]);
  const std::size_t n = path.size();
  LazyBuf out;
  out.path = path;
  out.volAndPath = original;
  out.volLen = volLen;
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.append(Rules<S>::kSeparator);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep<S>(path[r])) {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || isSep<S>(path[r + 1]))) {
      ++r;  // "."
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep<S>(path[r + 2]))) {
      r += 2;  // "..": back up to the previous separator
      if (out.w > dotdot) {
        --out.w;
        while (out.w > dotdot && !isSep<S>(out.at(out.w))) --out.w;
      } else if (!rooted) {
        if (out.w > 0) out.append(Rules<S>::kSeparator);
        out.append('.');
        out.append('.');
        dotdot = out.w;
      }
    } else {
      if ((rooted && out.w != 1) || (!rooted && out.w != 0)) out.append(Rules<S>::kSeparator);
      for (; r < n && !isSep<S>(path[r]); ++r) out.append(path[r]);
    }
  }
  if (out.w == 0) out.append('.');
  if constexpr (S == Style::Windows) postCleanWindows(out);
  return fromSlash<S>(out.str());
}

template <Style S>
std::string join(std::initializer_list<std::string_view> elems) {
  std::string b;
  if constexpr (S == Style::Posix) {
    for (std::string_view e : elems) {
      if (e.empty()) continue;
      if (!b.empty()) b += '/';
      b += e;
    }
  } else {
    char last = 0;
    for (std::string_view e : elems) {
      if (b.empty()) {
        // The first non-empty element goes in unchanged.
      } else if (isSep<S>(last)) {
        // Leading separators of the next element would make "\\" (a UNC start).
        while (!e.empty() && isSep<S>(e[0])) e.remove_prefix(1);
        // "\" followed by "??" would make the device prefix "\??\".
        if (b.size() == 1 && e.starts_with("??") && (e.size() == 2 || isSep<S>(e[2]))) b += ".\\";
      } else if (last == ':') {
        // "C:" + "f" stays relative to the drive's current directory: "C:f".
      } else {
        b += '\\';
        last = '\\';
      }
      if (!e.empty()) {
        b += e;
        last = e.back();
      }
    }
  }
  if (b.empty()) return {};
  return clean<S>(b);
}

// Index just past the last separator after the volume.
template <Style S>
std::size_t lastSepEnd(std::string_view p, std::size_t volLen) {
  std::size_t i = p.size();
  while (i > volLen && !isSep<S>(p[i - 1])) --i;
  return i;
}

// Two path elements (or volumes) name the same thing: Windows ignores case.
template <Style S>
bool sameWord(std::string_view a, std::string_view b) {
  if constexpr (S == Style::Windows) {
    return EqualFold(a, b);
  } else {
    return a == b;
  }
}

template <Style S>
std::optional<std::string> rel(std::string_view basepath, std::string_view targpath) {
  constexpr char kSep = Rules<S>::kSeparator;
  const std::string baseVol = Rules<S>::VolumeName(basepath);
  const std::string targVol = Rules<S>::VolumeName(targpath);
  const std::string baseClean = clean<S>(basepath);
  const std::string targClean = clean<S>(targpath);
  if (sameWord<S>(targClean, baseClean)) return ".";
  std::string b = baseClean.substr(baseVol.size());
  const std::string t = targClean.substr(targVol.size());
  if (b == ".") {
    b.clear();
  } else if (b.empty() && volumeLen<S>(baseVol) > 2) {
    b = std::string(1, kSep);  // a bare UNC share is a root
  }
  // Lexically "\a" and "a" (or "/a" and "a") cannot be related.
  const bool baseRooted = !b.empty() && b[0] == kSep;
  const bool targRooted = !t.empty() && t[0] == kSep;
  if (baseRooted != targRooted || !sameWord<S>(baseVol, targVol)) return std::nullopt;

  // b[b0, bi) and t[t0, ti) step over the common leading elements.
  const std::size_t bl = b.size(), tl = t.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && b[bi] != kSep) ++bi;
    while (ti < tl && t[ti] != kSep) ++ti;
    if (!sameWord<S>(std::string_view(t).substr(t0, ti - t0), std::string_view(b).substr(b0, bi - b0))) break;
    if (bi == bl && ti == tl) return ".";  // equal element by element
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(b).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 == bl) return t.substr(t0);
  // Up out of what is left of base, then down into the rest of targ.
  std::string out = "..";
  for (std::size_t i = b0; i < bl; ++i) {
    if (b[i] == kSep) {
      out += kSep;
      out += "..";
    }
  }
  if (t0 != tl) {
    out += kSep;
    out += t.substr(t0);
  }
  return out;
}

}  // namespace

template <Style S>
std::string Rules<S>::Clean(std::string_view path) {
  return clean<S>(path);
}

template <Style S>
std::string Rules<S>::Join(std::initializer_list<std::string_view> elems) {
  return join<S>(elems);
}

template <Style S>
std::string Rules<S>::VolumeName(std::string_view path) {
  return fromSlash<S>(std::string(path.substr(0, volumeLen<S>(path))));
}

template <Style S>
std::string Rules<S>::Dir(std::string_view path) {
  const std::string vol = VolumeName(path);
  const std::size_t end = lastSepEnd<S>(path, vol.size());
  std::string dir = clean<S>(path.substr(vol.size(), end - vol.size()));
  if (dir == "." && vol.size() > 2) return vol;  // a UNC volume alone
  return vol + dir;
}

template <Style S>
std::string Rules<S>::Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep<S>(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeLen<S>(path));
  const std::size_t start = lastSepEnd<S>(path, 0);
  path.remove_prefix(start);
  if (path.empty()) return std::string(1, kSeparator);
  return std::string(path);
}

template <Style S>
std::string Rules<S>::Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0 && !isSep<S>(path[i - 1]); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

template <Style S>
bool Rules<S>::IsAbs(std::string_view path) {
  if constexpr (S == Style::Posix) {
    return !path.empty() && path[0] == '/';
  } else {
    const std::size_t l = volumeLen<S>(path);
    if (l == 0) return false;
    if (isSep<S>(path[0]) && isSep<S>(path[1])) return true;  // UNC and device paths
    path.remove_prefix(l);
    return !path.empty() && isSep<S>(path[0]);
  }
}

template <Style S>
SplitResult Rules<S>::Split(std::string_view path) {
  const std::size_t i = lastSepEnd<S>(path, volumeLen<S>(path));
  return {std::string(path.substr(0, i)), std::string(path.substr(i))};
}

template <Style S>
std::optional<std::string> Rules<S>::Rel(std::string_view basepath, std::string_view targpath) {
  return rel<S>(basepath, targpath);
}

template struct Rules<Style::Windows>;
template struct Rules<Style::Posix>;

std::string Clean(std::string_view path) { return kWindowsPaths ? Windows::Clean(path) : Posix::Clean(path); }
std::string Join(std::initializer_list<std::string_view> elems) {
  return kWindowsPaths ? Windows::Join(elems) : Posix::Join(elems);
}
std::string Dir(std::string_view path) { return kWindowsPaths ? Windows::Dir(path) : Posix::Dir(path); }
std::string Base(std::string_view path) { return kWindowsPaths ? Windows::Base(path) : Posix::Base(path); }
std::string Ext(std::string_view path) { return kWindowsPaths ? Windows::Ext(path) : Posix::Ext(path); }
bool IsAbs(std::string_view path) { return kWindowsPaths ? Windows::IsAbs(path) : Posix::IsAbs(path); }
std::string VolumeName(std::string_view path) {
  return kWindowsPaths ? Windows::VolumeName(path) : Posix::VolumeName(path);
}
SplitResult Split(std::string_view path) { return kWindowsPaths ? Windows::Split(path) : Posix::Split(path); }
std::optional<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  return kWindowsPaths ? Windows::Rel(basepath, targpath) : Posix::Rel(basepath, targpath);
}

}  // namespace base::path
