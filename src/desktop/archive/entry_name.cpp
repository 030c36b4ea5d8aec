#include "desktop/archive/entry_name_internal.h"

#include <array>
#include <map>
#include <optional>

#include "base/case_fold.h"
#include "base/format.h"
#include "base/unicode.h"

namespace desktop {
namespace {

bool separator(char c) { return c == '/' || c == '\\'; }

// The elements of name, split at '/' and '\', empty ones included.
std::vector<std::string_view> elementsOf(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || separator(name[i])) {
      out.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool navigation(std::string_view e) { return e.empty() || e == "." || e == ".."; }

bool endsInDotOrSpace(std::string_view e) { return !navigation(e) && (e.back() == '.' || e.back() == ' '); }

// The device an element names, upper-cased ("AUX"), or nothing. Windows looks at the part before
// the first dot, trailing spaces dropped, so "aux.txt" and "Com1 .log" are devices too.
std::optional<std::string> deviceOf(std::string_view e) {
  std::string_view stem = e.substr(0, e.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const char* plain : {"CON", "PRN", "AUX", "NUL"}) {
    if (upper == plain) return upper;
  }
  if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) return std::nullopt;
  const std::string_view digit = std::string_view(upper).substr(3);
  // COM1-COM9 and LPT1-LPT9, and the superscript digits that Windows takes for 1, 2 and 3.
  static constexpr std::array<std::string_view, 12> kDigits = {"1", "2", "3", "4",        "5",        "6",
                                                               "7", "8", "9", "\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};
  for (std::string_view d : kDigits) {
    if (digit == d) return upper;
  }
  return std::nullopt;
}

bool holdsControl(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The path as unpacking places it, elements joined by '/': empty and "." elements dropped, ".."
// taking back the element before it (one with none before it stays, for the placing rule to refuse).
std::string placed(std::string_view name) {
  std::vector<std::string_view> kept;
  for (std::string_view e : elementsOf(name)) {
    if (e.empty() || e == ".") continue;
    if (e == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else {
      kept.push_back(e);
    }
  }
  std::string out;
  for (std::string_view e : kept) {
    if (!out.empty()) out += '/';
    out += e;
  }
  return out;
}

}  // namespace

std::string WindowsNameProblem(std::string_view name) {
  if (holdsControl(name)) return "holds a control character";
  const std::vector<std::string_view> elements = elementsOf(name);
  for (std::string_view e : elements) {
    if (auto device = deviceOf(e)) return base::Sprintf("names the Windows device %q", *device);
  }
  bool alias = false;
  std::string opened;
  for (std::string_view e : elements) {
    if (e.empty() || e == ".") continue;
    alias = alias || endsInDotOrSpace(e);
    while (!e.empty() && (e.back() == '.' || e.back() == ' ')) e.remove_suffix(1);
    if (!opened.empty()) opened += '/';
    opened += e;
  }
  if (alias) return base::Sprintf("names a file Windows would open as %q", opened);
  return {};
}

bool PlainVersion(std::string_view version) {
  return !version.empty() && version != "." && version != ".." && base::TrimSpace(version) == version &&
         version.find_first_of("/\\:") == std::string_view::npos;
}

std::string EntryNamesProblem(const std::vector<NamedEntry>& entries) {
  std::map<std::string, const NamedEntry*> seen;
  for (const NamedEntry& e : entries) {
    if (std::string why = WindowsNameProblem(e.name); !why.empty()) return base::Sprintf("entry %q %s", e.name, why);
    const std::string key = base::FoldCase(placed(e.name));
    if (key.empty()) continue;
    const auto [it, fresh] = seen.emplace(key, &e);
    if (!fresh && !(e.dir && it->second->dir)) {
      return base::Sprintf("entries %q and %q name the same file on Windows", it->second->name, e.name);
    }
  }
  return {};
}

std::uint32_t EntryMode(std::uint8_t creator, std::uint32_t externalAttrs, std::string_view name) {
  constexpr std::uint8_t kCreatorUnix = 3, kCreatorMac = 19;
  constexpr std::uint32_t kDosReadOnly = 0x01, kDosDirectory = 0x10;
  const std::uint32_t unixMode = externalAttrs >> 16;
  // Archivers on DOS and Windows hosts may end a directory's name with '\' instead.
  const bool slash = !name.empty() && separator(name.back());
  const bool dosDir = (externalAttrs & kDosDirectory) != 0;
  std::uint32_t mode;
  if ((creator == kCreatorUnix || creator == kCreatorMac) && unixMode != 0) {
    mode = unixMode;
    if ((mode & kEntryTypeMask) == 0) mode |= (slash || dosDir) ? kEntryTypeDir : kEntryTypeRegular;
  } else {
    mode = (slash || dosDir) ? (kEntryTypeDir | 0777) : (kEntryTypeRegular | 0666);
    if (externalAttrs & kDosReadOnly) mode &= ~std::uint32_t{0222};
  }
  // Whatever the attributes say, a trailing separator names a directory.
  if (slash) mode = (mode & ~kEntryTypeMask) | kEntryTypeDir;
  return mode;
}

}  // namespace desktop
